#include "tests/app/SiteStoreTables.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "app/data/DataModule.h"
#include "app/data/Schema.h"
#include "db/components/ZEFTARTable.h"
#include "platform/Component.h"

int64_t StampSeconds(double dateTime) { return std::llround(dateTime * 86400.0); }

std::multiset<TLogged> LoggedTransactions() {
  std::multiset<TLogged> rows;
  TComponent owner(nullptr);
  auto* t = new TZEFTARTable(&owner);
  t->SetDatabaseName(kSiteDatabaseName);
  t->SetTableName(kTableTXNs);
  t->Open();
  for (t->First(); !t->Eof(); t->Next())
    rows.insert({t->FieldByName(kColDeviceID)->AsInteger(), StampSeconds(t->FieldByName(kColDatestamp)->AsDateTime())});
  t->Close();
  return rows;
}

void PutHolder(TDataModule& dm, int key, int64_t card, int32_t mask) {
  TZEFTARTable& h = *dm.Table(kTableHolders);
  if (h.Locate(kColKey, TVariant::Integer(key), 0)) {
    h.Edit();
  } else {
    h.Append();
    h.FieldByName(kColKey)->SetAsInteger(key);
    h.FieldByName(kColActive)->SetAsBoolean(true);
    h.FieldByName(kColDelete)->SetAsBoolean(false);
  }
  h.FieldByName(kColCardNumber)->SetAsInteger(card);
  h.FieldByName(kColControllers)->SetAsInteger(mask);
  h.Post();
}

// Makes the closed site's transaction log as long as a table may grow:
// the header counts every slot up to the engine's limit of a data file
// (4,000,000,000 bytes), and the file is that long, its unused slots a hole
// that costs no disk.
void FillLogToItsLimit(const std::string& dataFolder) {
  // The data file, whatever the case of its name's letters.
  std::string path;
  for (const auto& e : std::filesystem::directory_iterator(dataFolder)) {
    std::string name = e.path().filename().string();
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "txns.dat") path = e.path().string();
  }
  ASSERT_FALSE(path.empty());
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(f);
  unsigned char header[127];
  f.read(reinterpret_cast<char*>(header), sizeof header);
  ASSERT_TRUE(f);
  const uint64_t recordSize = header[21] | header[22] << 8;
  const uint64_t fieldCount = header[23] | header[24] << 8;
  const uint64_t base = 127 + 768 * fieldCount;
  ASSERT_GT(recordSize, 0u);
  // The first slot that would end past the limit is the next one.
  const uint64_t slotCount = (4000000000ull - base) / recordSize;
  const uint32_t next = static_cast<uint32_t>(slotCount + 1);
  for (int i = 0; i < 4; ++i) header[13 + i] = static_cast<unsigned char>(next >> (8 * i));
  f.seekp(0);
  f.write(reinterpret_cast<const char*>(header), sizeof header);
  f.close();
  std::filesystem::resize_file(path, base + slotCount * recordSize);
}

