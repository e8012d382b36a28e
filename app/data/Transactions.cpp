/*
 * Turns a logged row into the texts of the transaction view and builds the SQL that shows and
 * prunes the log. TxnDisplayFields splits the stamp, settles the holder's name and hands it to
 * TxnCodeText for the description. For pruning, TruncationDate computes the value for the date
 * parameter of the count and delete statements; nothing here runs them.
 */
#include "app/data/Transactions.h"

#include <cmath>
#include <stdexcept>

namespace {

// Codes whose text is followed by the holder's name.
bool NamesTheHolder(int code) { return code == tcAccepted || code == tcAPBViolation || code == tcDenied; }

const char* BareCodeText(int code) {
  switch (code) {
    case tcAccepted: return "Accepted";
    case tcPushbutton: return "Pushbutton";
    case tcUnknownCard: return "Unknown card";
    case tcAPBViolation: return "APB violation";
    case tcDenied: return "Denied";
    case tcFactory: return "Factory";
    case tcOnline: return "Online";
    case tcStartSummertime: return "Start summertime";
    case tcStartWintertime: return "Start wintertime";
    case tcPowerUp: return "Power up";
    case tcBrownout: return "Brownout";
    case tcWatchdog: return "Watchdog";
    case tcReset: return "Reset";
    case tcDoorForcedAlarm: return "Door forced alarm";
    case tcDoorLeftAlarm: return "Door left alarm";
    default: return "Unknown txn code";
  }
}

constexpr char kEol[] = "\r\n";
// Shared so that the count and the delete select by the same test. The comparison is strict: a row
// stamped exactly at the cut-off stays.
constexpr char kTruncationWhere[] = "WHERE t.\"Datestamp\" < :TruncDate";

}  // namespace

std::string TxnCodeText(int code, std::string_view name) {
  std::string text = BareCodeText(code);
  if (NamesTheHolder(code) && !name.empty()) (text += ' ') += name;
  return text;
}

TTxnDisplay TxnDisplayFields(const TTxnRow& row) {
  TTxnDisplay d;
  d.Date = std::trunc(row.Datestamp);
  // The fraction of a stamp before day 0 still counts forward in its day: -1.25 is day -1 at 0.25,
  // or 06:00, hence fabs.
  d.Time = std::fabs(row.Datestamp - d.Date);
  if (row.System || row.Alarm) {
    d.FullName = row.System ? "System Transactions" : "Alarm";
    d.Description = TxnCodeText(row.TxnCode, "");
    d.DescriptionWithoutName = d.Description;
  } else {
    d.FullName = row.FirstName + " " + row.LastName;
    // Only the joining space is left when both names are empty; a single name is enough to be
    // shown instead of the card.
    if (d.FullName == " ") {
      // The card's whole number: a 32-bit card above 2^31 must not show as
      // a negative number.
      d.FullName = "(Unknown) - Card " + std::to_string(row.CardNumber.value_or(0));
    }
    d.Description = TxnCodeText(row.TxnCode, d.FullName);
    d.DescriptionWithoutName = TxnCodeText(row.TxnCode, "");
  }
  if (row.System) d.Location = "Controller " + std::to_string(row.DeviceID);
  else d.Location = row.Reader == "A" ? row.ReaderAName : row.ReaderBName;
  return d;
}

std::string TransactionViewSql(std::string_view condition) {
  return "SELECT * FROM TXNS T " + std::string(condition) + " ORDER BY T.\"DATESTAMP\"";
}

// A plain, case-sensitive substring search: "StartDate" is found in ":StartDate", but also inside
// any longer name that contains it.
bool SqlUsesParameter(std::string_view sql, std::string_view parameter) {
  return sql.find(parameter) != std::string_view::npos;
}

double TruncationDate(double today, int days) {
  if (days < 0)
    throw std::invalid_argument("Transactions are kept for " + std::to_string(days) +
                                " days: the number of days cannot be negative");
  // With today 45000.6 and 90 days this gives 45000 - 90 - 1 = 44909: a row stamped 44909.0 stays,
  // one stamped 44908.99 goes.
  return std::trunc(today) - days - 1;
}

std::string TruncationCountSql() { return std::string("SELECT * FROM txns t") + kEol + kTruncationWhere; }

std::string TruncationDeleteSql() { return std::string("DELETE FROM txns t") + kEol + kTruncationWhere; }
