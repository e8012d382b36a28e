#pragma once
// The transaction log as the program shows and prunes it: the texts of the
// controllers' transaction codes, the values derived from a "TXNs" row for
// display, the SQL of the transaction view and of the truncation, and the
// truncation's cut-off date. The data module applies them to its query.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// "Txn Code" values the controllers record. Card events 0 to 4, system
// events 16 to 23, alarms 32 and 33; any other code has no text of its own.
enum TTxnCode : int {
  tcAccepted = 0,
  tcPushbutton = 1,
  tcUnknownCard = 2,
  tcAPBViolation = 3,
  tcDenied = 4,
  tcFactory = 16,
  tcOnline = 17,
  tcStartSummertime = 18,
  tcStartWintertime = 19,
  tcPowerUp = 20,
  tcBrownout = 21,
  tcWatchdog = 22,
  tcReset = 23,
  tcDoorForcedAlarm = 32,
  tcDoorLeftAlarm = 33,
};

// The text of a code. Accepted, APB violation and Denied name the holder:
// " " + name is appended when the name is not empty.
std::string TxnCodeText(int code, std::string_view name);

// The columns of a "TXNs" row that the display needs, with the reader names
// of its controller looked up.
struct TTxnRow {
  double Datestamp = 0;                 // days since 30 December 1899
  bool System = false;
  bool Alarm = false;
  std::optional<int64_t> CardNumber;    // empty for events without a card
  int DeviceID = 0;
  std::string Reader;                   // "A", "B" or empty
  int TxnCode = 0;
  std::string FirstName;
  std::string LastName;
  std::string ReaderAName;              // the controller's "Reader A"
  std::string ReaderBName;              // the controller's "Reader B"
};

// The calculated fields of a row of the transaction view.
struct TTxnDisplay {
  double Date = 0;                      // the date part of "Datestamp"
  double Time = 0;                      // its time of day, as a fraction of a day
  std::string FullName;                 // shown as "Holder"
  std::string Description;              // the code's text with the holder's name
  std::string DescriptionWithoutName;
  std::string Location;
};

TTxnDisplay TxnDisplayFields(const TTxnRow& row);

// The SQL of the transaction view: all transactions, or those a condition
// ("WHERE" and a condition on T."Datestamp" with :StartDate and :EndDate)
// selects, ordered by date and time.
std::string TransactionViewSql(std::string_view condition);
// Whether the view's SQL names a parameter, so that its value must be set.
bool SqlUsesParameter(std::string_view sql, std::string_view parameter);

// Truncation keeps the transactions of the last Days days and today: the
// cut-off is midnight starting the day Days + 1 days before today, and rows
// stamped before it go. A negative Days would put the cut-off in the future
// and empty the log; it throws std::invalid_argument.
double TruncationDate(double today, int days);
// The count and the delete, each with the date parameter :TruncDate; lines
// end with CR LF.
std::string TruncationCountSql();
std::string TruncationDeleteSql();
inline constexpr char kTruncDateParameter[] = "TruncDate";
