// The holder and transaction exports.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <string>

#include "app/data/DataModule.h"
#include "app/data/Schema.h"
#include "app/data/Settings.h"
#include "app/data/Transactions.h"
#include "app/data/ZRKToolbox.h"
#include "db/base/EngineUtils.h"
#include "db/base/Win1252.h"
#include "db/components/ZEFTARQuery.h"
#include "db/components/ZEFTARTable.h"
#include "platform/AtomicFile.h"
#include "platform/Clock.h"
#include "platform/Component.h"
#include "platform/Language.h"
#include "platform/Messages.h"

namespace {

constexpr const char* kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

int SecondsOfDay(double dateTime) {
  const double day = std::floor(dateTime);
  int s = static_cast<int>(std::llround((dateTime - day) * 86400.0));
  return s >= 86400 ? 86399 : s;
}

std::string DateText(double dateTime) {
  int y, m, d;
  DecodeDateValue(std::floor(dateTime), y, m, d);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, m, d);
  return buf;
}

std::string TimeText(double dateTime) {
  const int s = SecondsOfDay(dateTime);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", s / 3600, (s / 60) % 60, s % 60);
  return buf;
}

// A text from the windows (UTF-8) as the file holds it.
std::string FileText(const std::string& utf8) { return Utf8ToWin1252(utf8); }

// Group and field names are stored by the settings page in the tables' code
// page, which is the file's too. A name that reads as UTF-8 of characters the
// code page holds was stored by something else and is converted; anything
// else goes out as it is, never as '?'.
std::string SettingText(const std::string& stored) {
  const std::string converted = Utf8ToWin1252(stored);
  const auto marks = [](const std::string& t) { return std::count(t.begin(), t.end(), '?'); };
  return marks(converted) > marks(stored) ? stored : converted;
}

// One field as a spreadsheet reads ';'-separated text: quoted, with quotes
// doubled, when it holds the separator, a quote or a line break, so that a
// name can never shift the columns after it.
std::string Field(const std::string& value) {
  if (value.find_first_of(";\"\r\n") == std::string::npos) return value;
  std::string quoted = "\"";
  for (char c : value) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

// The title is one line of free text; a company name with a ';' or a line
// break is quoted like a field, so that the line stays one.
std::string Title(const char* constant, int count, const std::string& caption, const std::string& company) {
  return Field(FileText(LangText(constant, {count, caption, company})));
}

// One export's file: the three header lines, then a line per row, each
// row counted against the total the progress shows. The title names the
// row count, which is known for sure only at the end: it is written with
// the count expected and corrected then, should the rows have changed.
class TExportFile {
 public:
  TExportFile(const std::string& fileName, const std::function<void(int64_t, int64_t, bool&)>& progress,
              int64_t total)
      : FileName_(fileName), File_(fileName), Progress_(progress), Total_(std::max<int64_t>(total, 0)) {}

  void Head(const char* titleConstant, const std::string& caption, const std::string& company,
            const std::string& columns) {
    Title_ = titleConstant;
    Caption_ = caption;
    Company_ = company;
    TitleLine_ = Title(Title_, static_cast<int>(Total_), Caption_, Company_) + "\r\n";
    File_.Write(TitleLine_ + TDataModule::GeneratedLine(NowDateTime()) + "\r\n" + columns + "\r\n");
    Report();
  }
  // False once the operator stopped the export.
  bool Line(const std::string& line) {
    File_.Write(line + "\r\n");
    ++Done_;
    return Report();
  }
  // Gives the file its name and says so; a stopped export writes nothing
  // and says that instead.
  void Finish() {
    if (Stopped_) {
      File_.Discard();
      ShowMessageBox({"sExportCancelled", LangText("sExportCancelled", {FileName_}), TMsgDlgType::mtWarning, mbOK});
      return;
    }
    if (Done_ != Total_)
      File_.ReplaceHead(TitleLine_.size(), Title(Title_, static_cast<int>(Done_), Caption_, Company_) + "\r\n");
    File_.Commit();
    ShowMessageBox({"sExportedTo", LangText("sExportedTo", {FileName_}), TMsgDlgType::mtInformation, mbOK});
  }

 private:
  // Every row would make the progress itself the work: the window hears of
  // each hundredth of the rows (and of at least every thousandth row).
  bool Report() {
    if (!Progress_ || Stopped_) return !Stopped_;
    const int64_t step = std::clamp<int64_t>(Total_ / 100, 1, 1000);
    if (Done_ != 0 && Done_ != Total_ && Done_ % step != 0) return true;
    bool go = true;
    Progress_(Done_, std::max(Total_, Done_), go);
    Stopped_ = !go;
    return go;
  }

  std::string FileName_;
  TAtomicFileWriter File_;
  const std::function<void(int64_t, int64_t, bool&)>& Progress_;
  int64_t Total_ = 0;
  int64_t Done_ = 0;
  bool Stopped_ = false;
  const char* Title_ = "";
  std::string Caption_, Company_, TitleLine_;
};

// Suspends a dataset's controls and brings it back to its row on every road
// out, a failed export included.
class TKeepPlace {
 public:
  explicit TKeepPlace(TDataSet& d) : D_(d), Row_(d.RecNo()) { D_.DisableControls(); }
  ~TKeepPlace() {
    try {
      if (Row_ > 0) D_.SetRecNo(Row_);
    } catch (...) {
    }
    D_.EnableControls();
  }

 private:
  TDataSet& D_;
  int Row_;
};

}  // namespace

std::string TDataModule::GeneratedLine(double now) {
  int y, m, d;
  DecodeDateValue(std::floor(now), y, m, d);
  const int s = SecondsOfDay(now);
  // 30 December 1899 was a Saturday.
  const int weekday = static_cast<int>((static_cast<int64_t>(std::floor(now)) % 7 + 7 + 6) % 7);
  char buf[96];
  std::snprintf(buf, sizeof buf, " %02d:%02d.%02d  %s %02d %s %04d", s / 3600, (s / 60) % 60, s % 60,
                kDayNames[weekday], d, kMonthNames[m - 1], y);
  return FileText(LangText("sGenerated")) + buf;
}

void TDataModule::ExportHolders(const std::string& fileName, const std::string& caption, const std::string& company) {
  TZEFTARTable* holders = Table(kTableHolders);
  if (!holders) throw ESiteDataError("The database is not open");
  TZRKToolbox store;
  store.SetApplicationName(kDataAppName);
  std::vector<int> groups, udfs;
  std::string columns = "Key;First Name;Last Name;Contact Number;";
  for (int n = 1; n <= kGroupCount; ++n)
    if (store.ReadValue(UseGroupName(n), TVariant::Boolean(false)).AsBoolean()) {
      groups.push_back(n);
      columns += Field(SettingText(store.ReadValue(GroupDescriptionName(n), TVariant::String("")).AsString())) + ";";
    }
  for (int n = 1; n <= kUDFCount; ++n)
    if (store.ReadValue(UseUDFName(n), TVariant::Boolean(false)).AsBoolean()) {
      udfs.push_back(n);
      columns += Field(SettingText(store.ReadValue(UDFDescriptionName(n), TVariant::String("")).AsString())) + ";";
    }
  columns += "Card Number;";
  for (int i = 0; i < kControllerCount; ++i) columns += std::to_string(i) + "A;" + std::to_string(i) + "B;";

  try {
    // The group items' descriptions by key, as the lookup fields show them.
    std::map<int, std::map<int64_t, std::string>> items;
    for (int n : groups) {
      TZEFTARTable* g = Table(GroupTableName(n));
      TKeepPlace keep(*g);
      for (g->First(); !g->Eof(); g->Next())
        items[n][g->FieldByName(kColKey)->AsLargeInt()] = g->FieldByName(kColDescription)->AsString();
    }
    TKeepPlace keep(*holders);
    TExportFile file(fileName, OnExportProgress, holders->RecordCount());
    file.Head("sHolderExport", caption, company, columns);
    for (holders->First(); !holders->Eof(); holders->Next()) {
      std::string line;
      auto put = [&](const std::string& v) { line += Field(v) + ";"; };
      put(holders->FieldByName(kColKey)->AsString());
      put(holders->FieldByName(kColFirstName)->AsString());
      put(holders->FieldByName(kColLastName)->AsString());
      put(holders->FieldByName(kColContactNumber)->AsString());
      for (int n : groups) {
        TField* f = holders->FieldByName(GroupColumnName(n));
        std::string text;
        if (!f->IsNull()) {
          auto it = items[n].find(f->AsLargeInt());
          if (it != items[n].end()) text = it->second;
        }
        put(text);
      }
      for (int n : udfs) put(holders->FieldByName(UDFColumnName(n))->AsString());
      put(holders->FieldByName(kColCardNumber)->AsString());
      for (int i = 0; i < kControllerCount; ++i)
        for (char r : {'A', 'B'}) put(holders->FieldByName(AccessParameterColumnName(i, r))->AsString());
      if (!file.Line(line)) break;
    }
    file.Finish();
  } catch (const ESiteDataError&) {
    throw;
  } catch (const std::exception& e) {
    throw ESiteDataError(e.what());
  }
}

void TDataModule::ExportTransactions(const std::string& fileName, const std::string& caption,
                                     const std::string& company) {
  TZEFTARQuery* q = Transactions();
  if (!q || !q->Active()) throw ESiteDataError("The database is not open");
  try {
    TKeepPlace keep(*q);
    TExportFile file(fileName, OnExportProgress, q->RecordCount());
    file.Head("sTransactionExport", caption, company,
              "Key;Date;Time;Holder First Name;Holder Last Name;Card Number;Description;");
    for (q->First(); !q->Eof(); q->Next()) {
      const double stamp = q->FieldByName(kColDatestamp)->AsDateTime();
      std::string line;
      auto put = [&](const std::string& v) { line += Field(v) + ";"; };
      put(q->FieldByName(kColKey)->AsString());
      put(DateText(stamp));
      put(TimeText(stamp));
      put(q->FieldByName(kColFirstName)->AsString());
      put(q->FieldByName(kColLastName)->AsString());
      put(q->FieldByName(kColCardNumber)->AsString());
      put(FileText(TxnCodeText(q->FieldByName(kColTxnCode)->AsInteger(), "")));
      if (!file.Line(line)) break;
    }
    file.Finish();
  } catch (const ESiteDataError&) {
    throw;
  } catch (const std::exception& e) {
    throw ESiteDataError(e.what());
  }
}
