// Table files as found on disk: the data, index and BLOB files are taken
// from the input, then opened and read, verified, repaired and verified
// again. Input: length-prefixed data file, length-prefixed index file, and
// the BLOB file as the rest.
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "db/base/EZEFTAREngineError.h"
#include "db/engine/DataCursor.h"
#include "fuzz/FuzzSupport.h"

namespace {

void Quietly(const std::function<void()>& step) {
  try {
    step();
  } catch (const EZEFTAREngineError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  TFuzzFolder& folder = FuzzFolder();
  folder.Write("Holders.DAT", NextPart(input));
  folder.Write("Holders.IDX", NextPart(input));
  folder.Write("Holders.BLB", input);
  TDataSession session(false);
  session.SetLockRetryCount(1);
  session.SetLockWaitTime(1);
  TDataDirectory* dir = session.OpenDataDir("Fuzz", folder.Path(), false);
  // An ordinary open and a walk through the primary index.
  Quietly([&] {
    TDataCursor c(dir);
    c.SetTableName("Holders");
    c.OpenCursor();
    std::vector<uint8_t> b(c.RecordBufferSize());
    c.SetToBegin();
    for (int i = 0; i < 64 && c.GetNextRecord(b.data()) == 0; ++i) {
    }
    c.CloseCursor();
  });
  for (bool verifyOnly : {true, false, true}) {
    Quietly([&] {
      TDataCursor c(dir);
      c.SetTableName("Holders");
      c.SetExclusive(true);
      c.RepairTable(verifyOnly, false, false, false, false);
    });
  }
  return 0;
}
