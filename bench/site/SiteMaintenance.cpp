/*
 * Times truncation, repair, optimisation, backup and restore of a site database, each beside
 * SQLite or zlib doing comparable work, and checks what each leaves behind. The steps form one
 * chain and their order matters: the log is copied into SQLite before truncation, so both sides
 * delete from the same rows, and the row count left by truncation is what later checks expect. The
 * blocks zlib compresses beside the backup are kept and expanded beside the restore. Failures do
 * not stop the run; they are printed and counted, and the count is returned to the caller. A
 * separate helper fills the log with generated rows beforehand.
 */
#include "bench/site/SiteMaintenance.h"

#include <sqlite3.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/data/DataModule.h"
#include "app/data/DatabaseCommsSiteData.h"
#include "bench/ProcessMemory.h"
#include "app/data/Schema.h"
#include "app/data/Transactions.h"
#include "db/base/EngineUtils.h"
#include "db/components/ZEFTARTable.h"
#include "platform/Clock.h"
#include "platform/Component.h"

namespace fs = std::filesystem;

namespace {

using TClock = std::chrono::steady_clock;

double Since(TClock::time_point t) { return std::chrono::duration<double>(TClock::now() - t).count(); }


// StartKiB is the resident memory just before the step and PeakKiB the highest during it, so their
// difference is what the step itself added.
struct TMeasure {
  double Took = 0;
  long StartKiB = 0, PeakKiB = 0;
};

// The peak is reset first, so that the VmHWM read afterwards belongs to this step and not to an
// earlier, larger one. Memory is read outside the timed stretch. An exception from the step passes
// straight through and no measure is returned.
TMeasure Measure(const std::function<void()>& step) {
  TMeasure m;
  ResetPeakResident();
  m.StartKiB = ProcessStatusKiB("VmRSS:");
  const auto start = TClock::now();
  step();
  m.Took = Since(start);
  m.PeakKiB = ProcessStatusKiB("VmHWM:");
  return m;
}

// A ratio above 1 means the step was slower than its reference: 2.0 s beside 0.5 s prints 4.00. A
// reference time of zero prints 0 instead of dividing by it. The bracket holds the growth over the
// start: a peak of 61440 KiB from 51200 KiB prints 60.0 MiB (+10.0).
void Print(const char* step, const TMeasure& m, const char* beside, double besideTook, long progress) {
  std::printf("%-28s %9.2f s   %-30s %8.2f s   ratio %6.2f   peak RSS %6.1f MiB (%+.1f)   progress reports %ld\n",
              step, m.Took, beside, besideTook, besideTook > 0 ? m.Took / besideTook : 0.0, m.PeakKiB / 1024.0,
              (m.PeakKiB - m.StartKiB) / 1024.0, progress);
}

// --- SQLite: a table of the log's shape holding the same rows.

class TSqlite {
 public:
  explicit TSqlite(const std::string& path) {
    if (sqlite3_open(path.c_str(), &Db_) != SQLITE_OK) throw std::runtime_error("sqlite: cannot open " + path);
    // The engine writes through the operating system without forcing the
    // disk; SQLite is asked to do the same.
    Exec("PRAGMA synchronous=OFF");
  }
  ~TSqlite() { sqlite3_close(Db_); }
  // Throws on failure. The message is allocated by SQLite, so it is copied first and then released
  // with sqlite3_free. No row callback is passed, so rows a statement returns are dropped.
  void Exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(Db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      std::string why = error ? error : "?";
      sqlite3_free(error);
      throw std::runtime_error("sqlite: " + why);
    }
  }
  // Still owned by this object. Statements prepared on it must be finalized before the object
  // goes, because sqlite3_close refuses to close a connection that has open ones.
  sqlite3* Handle() const { return Db_; }

 private:
  sqlite3* Db_ = nullptr;
};

// Copies every TXNs row into the SQLite table; returns the row count.
int CopyLog(TSqlite& lite) {
  // The database file must not hold this table yet: CREATE TABLE fails on an existing one and Exec
  // throws.
  lite.Exec(
      "CREATE TABLE txns (Key INTEGER PRIMARY KEY, Datestamp REAL, System INTEGER, Alarm INTEGER, "
      "\"Card Number\" INTEGER, DeviceID INTEGER, Reader TEXT, \"Txn Code\" INTEGER, \"First Name\" TEXT, "
      "\"Last Name\" TEXT, Group1 INTEGER, Group2 INTEGER, Group3 INTEGER, Group4 INTEGER, Group5 INTEGER)");
  // Lets the later delete by date find its rows through the index, at the price of keeping the
  // index up to date during the inserts and the delete.
  lite.Exec("CREATE INDEX Datestamp ON txns (Datestamp)");
  // One transaction spans all the inserts; without it SQLite would commit every row separately and
  // the copy would be far slower.
  lite.Exec("BEGIN");
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(lite.Handle(), "INSERT INTO txns VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)", -1, &insert, nullptr);
  TComponent owner(nullptr);
  // No delete follows because the table belongs to owner, which lives until the function returns.
  auto* t = new TZEFTARTable(&owner);
  t->SetDatabaseName(kSiteDatabaseName);
  t->SetTableName(kTableTXNs);
  t->Open();
  int rows = 0;
  for (t->First(); !t->Eof(); t->Next(), ++rows) {
    // A null field stays NULL in SQLite instead of turning into a number.
    auto integer = [&](int column, const char* name) {
      TField* f = t->FieldByName(name);
      if (f->IsNull()) sqlite3_bind_null(insert, column);
      else sqlite3_bind_int64(insert, column, f->AsLargeInt());
    };
    // SQLITE_TRANSIENT makes SQLite take its own copy of the bytes. It is needed because v is
    // destroyed when the lambda returns, before the row is inserted.
    auto text = [&](int column, const char* name) {
      const std::string v = t->FieldByName(name)->AsString();
      sqlite3_bind_text(insert, column, v.c_str(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    };
    integer(1, kColKey);
    // Kept as the plain double AsDateTime gives, so the delete in RunMaintenance can compare it
    // directly with its cut date.
    sqlite3_bind_double(insert, 2, t->FieldByName(kColDatestamp)->AsDateTime());
    integer(3, kColSystem);
    integer(4, kColAlarm);
    integer(5, kColCardNumber);
    integer(6, kColDeviceID);
    text(7, kColReader);
    integer(8, kColTxnCode);
    text(9, kColFirstName);
    text(10, kColLastName);
    // Groups 1 to 5 land in parameters 11 to 15, the last five columns of the table.
    for (int g = 1; g <= 5; ++g) integer(10 + g, GroupColumnName(g).c_str());
    sqlite3_step(insert);
    // A reset keeps the old bindings, so each pass must bind all 15 parameters, nulls included;
    // one left out would repeat the previous row's value.
    sqlite3_reset(insert);
  }
  t->Close();
  sqlite3_finalize(insert);
  lite.Exec("COMMIT");
  return rows;
}

// --- zlib: the archive's work on the same bytes, block by block.

constexpr size_t kBlock = 16384;

// Takes the regular files directly in the folder, without descending into subfolders, in whatever
// order the system lists them.
std::vector<fs::path> SiteFiles(const std::string& folder) {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.is_regular_file()) files.push_back(e.path());
  return files;
}

// Compresses every file of the folder in blocks at the fastest level, as
// the archive does; keeps the compressed blocks for the expansion.
std::vector<std::pair<std::vector<Bytef>, uLong>> ZlibCompress(const std::vector<fs::path>& files, uint64_t& bytesIn,
                                                               uint64_t& bytesOut) {
  // Each entry pairs the compressed bytes with the block's original length, which the compressed
  // data does not state and ZlibExpand needs.
  std::vector<std::pair<std::vector<Bytef>, uLong>> blocks;
  std::vector<char> in(kBlock);
  for (const fs::path& p : files) {
    std::ifstream f(p, std::ios::binary);
    // A file of 40000 bytes gives blocks of 16384, 16384 and 7232, and the short last read ends
    // the loop. When the size is an exact multiple of the block, one more read returns 0 bytes and
    // the break ends it. An empty file gives no block.
    while (f) {
      f.read(in.data(), kBlock);
      const auto n = static_cast<uLong>(f.gcount());
      if (n == 0) break;
      // compressBound is the worst case for n bytes, so the output always fits. compress2 takes
      // outLen as the room available and replaces it with the size used, to which the buffer is
      // then cut.
      uLongf outLen = compressBound(n);
      std::vector<Bytef> out(outLen);
      compress2(out.data(), &outLen, reinterpret_cast<const Bytef*>(in.data()), n, Z_BEST_SPEED);
      out.resize(outLen);
      out.shrink_to_fit();  // only what the archive would hold stays in memory
      // The totals are added to, not set, so the caller must start them at zero.
      bytesIn += n;
      bytesOut += outLen;
      blocks.emplace_back(std::move(out), n);
    }
  }
  return blocks;
}

// Writes all blocks one after another into a single file, without regard to which file they came
// from, since only the time matters. No original block exceeds kBlock, so one buffer serves them
// all.
void ZlibExpand(const std::vector<std::pair<std::vector<Bytef>, uLong>>& blocks, const std::string& file) {
  std::ofstream out(file, std::ios::binary);
  std::vector<Bytef> buf(kBlock);
  for (const auto& [data, size] : blocks) {
    uLongf n = size;
    uncompress(buf.data(), &n, data.data(), static_cast<uLong>(data.size()));
    out.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(n));
  }
}

// Opens a table of its own on each call, so the count does not depend on the data module's table
// or its cursor.
int TxnRows() {
  TComponent owner(nullptr);
  auto* t = new TZEFTARTable(&owner);
  t->SetDatabaseName(kSiteDatabaseName);
  t->SetTableName(kTableTXNs);
  t->Open();
  const int n = t->RecordCount();
  t->Close();
  return n;
}

// Moves the cursor of the data module's own holders table. The text "(none)" stands both for a
// table that is not there and for a key that is not found.
std::string FirstName(TDataModule& dm, int key) {
  TZEFTARTable* h = dm.Table(kTableHolders);
  if (!h || !h->Locate(kColKey, TVariant::Integer(key), 0)) return "(none)";
  return h->FieldByName(kColFirstName)->AsString();
}

}  // namespace

// Days run from 200 days ago up to yesterday. With 1000 rows, row 0 falls on today - 200, row 500
// on today - 100 and row 999 on today - 1, as 999 * 200 / 1000 is 199. The time of day is the row
// number in seconds, so row 3661 gets 01:01:01. The 64-bit product keeps large row counts from
// overflowing. controllers must be at least 1 when there are rows.
void GrowLog(TDatabaseCommsSiteData& data, int rows, int controllers) {
  constexpr int kLogDays = 200;
  const double today = TodayDate();
  TTransactionRow row;
  row.TxnCode = 1;
  for (int i = 0; i < rows; ++i) {
    int y = 0, m = 0, d = 0;
    DecodeDateValue(today - kLogDays + static_cast<int64_t>(i) * kLogDays / rows, y, m, d);
    row.Datestamp = {{y, m, d}, i / 3600 % 24, i / 60 % 60, i % 60};
    row.DeviceID = i % controllers;
    data.AppendTransaction(row);
  }
  data.OperationEnded();
}

int RunMaintenance(TDataModule& dm, const std::string& workFolder, int truncDays) {
  int faults = 0;
  auto fault = [&](const std::string& what) {
    std::printf("  ERROR %s\n", what.c_str());
    ++faults;
  };
  // Table and archive callbacks share this one counter, so it is zeroed before each step and must
  // be printed or saved before the next step zeroes it.
  long progress = 0;
  dm.OnTableProgress = [&](int) { ++progress; };
  dm.OnArchiveProgress = [&](const std::string&, int, bool&) { ++progress; };
  dm.OnError = [&](const std::string&, const std::string& text) { fault(text); };
  dm.AskBackupFirst = [] { return false; };

  // Truncation of the older half, beside SQLite deleting the same rows.
  const std::string litePath = workFolder + "/txns.sqlite";
  TSqlite lite(litePath);
  const int rows = CopyLog(lite);
  // Counted before anything is deleted; both the truncation and SQLite's delete are held to this
  // figure.
  const int toGo = dm.CountTransactionsToTruncate(truncDays);
  std::printf("log: %d transactions, %d older than %d days\n", rows, toGo, truncDays);
  int deleted = 0;
  progress = 0;
  const TMeasure truncation = Measure([&] { deleted = dm.TruncateTransactions(truncDays); });
  const long truncationProgress = progress;
  const double cut = TruncationDate(TodayDate(), truncDays);
  // The comparison is strict, so a row dated exactly at the cut stays. The count check below shows
  // whether this cut picks as many rows as the program's own.
  const TMeasure liteDelete = Measure([&] {
    sqlite3_stmt* del = nullptr;
    sqlite3_prepare_v2(lite.Handle(), "DELETE FROM txns WHERE Datestamp < ?", -1, &del, nullptr);
    sqlite3_bind_double(del, 1, cut);
    sqlite3_step(del);
    sqlite3_finalize(del);
  });
  Print("truncate half of the log", truncation, "SQLite deleting the same rows", liteDelete.Took, truncationProgress);
  if (deleted != toGo) fault("truncation deleted " + std::to_string(deleted) + " of " + std::to_string(toGo));
  // sqlite3_changes reports the latest insert, update or delete on the connection, so it must be
  // read before another such statement runs.
  if (sqlite3_changes(lite.Handle()) != toGo)
    fault("SQLite deleted " + std::to_string(sqlite3_changes(lite.Handle())) + " of " + std::to_string(toGo));

  // Repair and optimise of every table, the log the largest.
  progress = 0;
  std::vector<TMaintenanceResult> repaired;
  const TMeasure repair = Measure([&] { repaired = dm.RepairTables(true); });
  // Reopening the tables stays outside the measure, so it does not count towards the repair's
  // time.
  dm.OpenTables();
  // Run for its time alone; Exec drops the rows in which the check gives its verdict.
  const TMeasure liteCheck = Measure([&] { lite.Exec("PRAGMA integrity_check"); });
  Print("repair every table", repair, "SQLite integrity check", liteCheck.Took, progress);
  progress = 0;
  std::vector<TMaintenanceResult> optimised;
  const TMeasure optimise = Measure([&] { optimised = dm.OptimizeTables(true); });
  dm.OpenTables();
  const TMeasure liteVacuum = Measure([&] { lite.Exec("VACUUM"); });
  Print("optimise every table", optimise, "SQLite VACUUM", liteVacuum.Took, progress);
  for (const auto* results : {&repaired, &optimised})
    for (const TMaintenanceResult& r : *results)
      if (!r.Error.empty()) fault(r.Table + ": " + r.Error);
  // Repair and optimisation must neither lose rows nor bring deleted ones back: of 100000 rows
  // with 50000 truncated, 50000 must remain.
  if (TxnRows() != rows - toGo) fault("after maintenance the log holds " + std::to_string(TxnRows()) + " rows");

  // Backup of the whole site, beside zlib compressing the same bytes.
  const std::string archive = workFolder + "/site.ZRKDB";
  progress = 0;
  bool backedUp = false;
  const TMeasure backup = Measure([&] { backedUp = dm.BackupDatabase(archive); });
  const long backupProgress = progress;
  if (!backedUp) fault("backup failed");
  uint64_t bytesIn = 0, bytesOut = 0;
  // These blocks stay in memory until the function returns, so they are part of the restore's
  // starting memory as well as its peak.
  std::vector<std::pair<std::vector<Bytef>, uLong>> blocks;
  const std::vector<fs::path> files = SiteFiles(dm.DataFolder());
  const TMeasure zip = Measure([&] { blocks = ZlibCompress(files, bytesIn, bytesOut); });
  Print("backup of the site", backup, "zlib compressing the same", zip.Took, backupProgress);
  std::printf("  %.1f MiB in %zu files, archive %.1f MiB (zlib alone %.1f MiB)\n", bytesIn / 1048576.0, files.size(),
              fs::file_size(archive) / 1048576.0, bytesOut / 1048576.0);

  // A change, then the restore that undoes it, beside zlib expanding.
  const std::string before = FirstName(dm, 0);
  // The edit is posted after the backup was made, so the archive still holds the old name and only
  // a restore that takes effect can bring it back.
  if (TZEFTARTable* h = dm.Table(kTableHolders); h && h->Locate(kColKey, TVariant::Integer(0), 0)) {
    h->Edit();
    h->FieldByName(kColFirstName)->SetAsString("Changed");
    h->Post();
  }
  progress = 0;
  bool restored = false;
  const TMeasure restore = Measure([&] { restored = dm.RestoreDatabase(archive); });
  const long restoreProgress = progress;
  const TMeasure unzip = Measure([&] { ZlibExpand(blocks, workFolder + "/expanded.bin"); });
  Print("restore of the site", restore, "zlib expanding the same", unzip.Took, restoreProgress);
  if (!restored) fault("restore failed");
  if (FirstName(dm, 0) != before) fault("the restore did not undo the change: " + FirstName(dm, 0));
  if (TxnRows() != rows - toGo) fault("after the restore the log holds " + std::to_string(TxnRows()) + " rows");

  // These callbacks capture local variables by reference and must not outlive the function.
  // AskBackupFirst captures nothing, so it can stay set.
  dm.OnTableProgress = nullptr;
  dm.OnArchiveProgress = nullptr;
  dm.OnError = nullptr;
  return faults;
}
