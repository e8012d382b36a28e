#pragma once
// The site's tables as the communications see them: plain row values and a
// small interface to read and write them. The data module implements it
// over the site database; tests and the benchmark use TMemoryCommsSiteData.
//
// Column meanings are those of the site database: each field is named after
// its column. Masks ("Controllers") have bit n set while controller n has
// not yet accepted the row.
#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

inline constexpr int kCommsControllerCount = 16;

struct TCalendarDate {
  int Year = 2000;
  int Month = 1;
  int Day = 1;
  auto operator<=>(const TCalendarDate&) const = default;
};

// A date and time of day to the second, as a transaction's "Datestamp".
struct TDateStamp {
  TCalendarDate Date;
  int Hour = 0, Minute = 0, Second = 0;
  auto operator<=>(const TDateStamp&) const = default;
};

// One "Controllers" row.
struct TControllerRow {
  int DeviceID = 0;
  bool Active = false;
  // Pending updates.
  bool CfgRequired = false;
  bool HolidaysRequired = false;
  bool DateTimeRequired = false;
  bool DeleteHolders = false;
  // Configuration.
  int ReaderAApbTime = 0, ReaderBApbTime = 0;
  double DoorAStrikeTime = 3.0, DoorAOpenDelay = 1.0;  // seconds
  int DoorAAllowedOpen = 0, DoorALeftOpen = 30;
  double DoorBStrikeTime = 3.0, DoorBOpenDelay = 1.0;
  int DoorBAllowedOpen = 0, DoorBLeftOpen = 30;
  bool DoorASwitch = false, DoorBSwitch = false;
  std::string DoorARelay = "P", DoorBRelay = "P";  // "P" pulse, "T" toggle
  int Doors = 2;
  int APBType = 0;
  bool ReaderAApb = false, ReaderBApb = false;
  bool DoorAForced = false, DoorBForced = false, DoorALeft = false, DoorBLeft = false;
  bool ReaderAAlarmBeep = false, ReaderBAlarmBeep = false;
  bool ReaderADenied = false, ReaderBDenied = false, ReaderAAccess = false, ReaderBAccess = false;
  bool TimeMaster = false;
  int OctPulseTime = 5;
  int DoorAState = 0, DoorBState = 0;  // 0 normal, 1 locked, 2 unlocked
  // What the controller reported of itself.
  std::string Version;
  int Memory = 0;

  bool operator==(const TControllerRow&) const = default;
};

// One "Holders" row, as far as the controllers need it.
struct THolderRow {
  int Key = 0;  // the holder's slot, 0 to 1998
  int64_t CardNumber = 0;
  bool Active = true;
  bool Apb = false;
  bool Delete = false;
  // "AP<n>A" and "AP<n>B": the access parameter at reader A and B of
  // controller n.
  std::array<int, kCommsControllerCount> AccessA{};
  std::array<int, kCommsControllerCount> AccessB{};
  int32_t Controllers = 0;
  std::string FirstName, LastName;
  std::array<std::optional<int>, 5> Groups{};  // "Group1" to "Group5"

  bool operator==(const THolderRow&) const = default;
};

// One "AccessP" row: eight days (7 is the holiday day), five time zones
// each, split by four break times.
struct TAccessParameterRow {
  int Key = 0;  // 0 "Never Allowed", 1 to 8, 9 "Always Allowed"
  int32_t Controllers = 0;
  std::array<std::array<bool, 5>, 8> ZoneActive{};
  // Milliseconds since midnight; 23:59:59 marks a break not in use.
  std::array<std::array<int32_t, 4>, 8> BreakTimeMs{};

  bool operator==(const TAccessParameterRow&) const = default;
};

// One "TXNs" row; its "Key" is assigned by the table.
struct TTransactionRow {
  TDateStamp Datestamp;
  int TxnCode = 0;
  bool System = false;
  bool Alarm = false;
  std::string Reader;  // "A", "B" or empty
  int DeviceID = 0;
  std::optional<int64_t> CardNumber;
  std::string FirstName, LastName;
  std::array<std::optional<int>, 5> Groups{};

  bool operator==(const TTransactionRow&) const = default;
};

// The site's tables. Every call reads or writes the table as it stands
// (no row is cached between calls), and a write is on disk when it
// returns. Failures are exceptions; the sequencer turns them into a failed
// controller.
class TCommsSiteData {
 public:
  virtual ~TCommsSiteData() = default;

  // Every Controllers row, by "DeviceID".
  virtual std::vector<TControllerRow> Controllers() = 0;
  virtual std::optional<TControllerRow> FindController(int deviceId) = 0;
  // Writes the row with the same "DeviceID"; false when there is none (no
  // row is added).
  virtual bool UpdateController(const TControllerRow& row) = 0;

  // Every Holders row, by "Key".
  virtual std::vector<THolderRow> Holders() = 0;
  virtual std::optional<THolderRow> FindHolder(int key) = 0;
  // False when the row is gone.
  virtual bool SetHolderControllers(int key, int32_t mask) = 0;
  virtual bool DeleteHolder(int key) = 0;

  // Every AccessP row, by "Key".
  virtual std::vector<TAccessParameterRow> AccessParameters() = 0;
  virtual bool SetAccessParameterControllers(int key, int32_t mask) = 0;

  // Every holiday's "Date", in date order; year 1900 is an annual holiday.
  virtual std::vector<TCalendarDate> Holidays() = 0;

  virtual void AppendTransaction(const TTransactionRow& row) = 0;

  // The operation has ended (finished, failed or cancelled): a store may
  // let go of what it kept open for it.
  virtual void OperationEnded() {}
};
