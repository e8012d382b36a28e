#pragma once
// What each command carries, built from the site's row values, and what
// each reply means for those rows. The byte layouts themselves are in
// ControllerMessages.h; this file decides which values go into them.
//
// Builders return the data bytes of one frame (letter first), or nothing
// when the values cannot be sent as they stand (a time text that is not a
// time, a card number wider than the controller's 32 bits): the caller
// fails that controller's step rather than sending something else.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "comms/ControllerMessages.h"
#include "comms/SiteData.h"

// How long the sequencer waits for the answer to a frame, in ms: the
// controller erases its holder store or opens its memory on "W2" and "W1".
inline constexpr int kReplyTimeoutMs = 400;
inline constexpr int kWriteModeTimeoutMs = 10000;
int CommandTimeoutMs(std::string_view data);

// A time in seconds as the controller takes it: tenths, rounded to the
// nearest (ties to even), kept to the low 8 bits.
uint8_t TenthsByte(double seconds);

// 'C': the configuration of a Controllers row, and the row a 'C' reply
// makes of it. A reply also marks the controller as in use with nothing
// left to send of its configuration.
TControllerConfig ConfigFromRow(const TControllerRow& row);
std::string BuildConfigData(const TControllerRow& row);
void StoreConfigReply(const TControllerConfig& config, TControllerRow& row);
// 'V': "Version" and "Memory".
void StoreVersionReply(const TVersionReply& version, TControllerRow& row);

// 'I': the date and time page of the main window at the moment of building.
struct TDateTimeSettings {
  TCalendarDate CurrentDate;
  std::string CurrentTime = "00:00:00";  // "hh:nn:ss"
  TCalendarDate SummerStart;
  TCalendarDate WinterStart;
  bool ApplyDaylightSaving = false;
  TCalendarDate Today;  // the computer's date, for the summer-period test
};
// Whether `today` lies between the summer start and the winter start; a
// winter start on or before the summer start means summer spans the turn of
// the year.
bool InSummerPeriod(const TCalendarDate& summerStart, const TCalendarDate& winterStart,
                    const TCalendarDate& today);
// Nothing when the time text is no "hh:nn:ss" time, the date does not
// exist, or its year is outside 2000 to 2099 (the controller keeps two
// digits).
std::optional<std::string> BuildDateTimeData(const TDateTimeSettings& page);
// "hh:nn:ss" of a controller's clock.
std::string ClockTimeText(const TControllerClock& clock);

// 'H': the month of frame k (1 to 12) of a holiday upload that starts at
// the current month, and the day mask of a month: annual holidays (year
// 1900) and the ones of that year.
struct TYearMonth {
  int Year = 2000;
  int Month = 1;
  bool operator==(const TYearMonth&) const = default;
};
TYearMonth HolidayFrameMonth(const TCalendarDate& today, int k);
uint32_t HolidayDayMask(const std::vector<TCalendarDate>& holidays, TYearMonth month);
std::string BuildHolidaysData(const std::vector<TCalendarDate>& holidays, TYearMonth month);

// 'S': day 0 to 7 of an access parameter 1 to 8. Nothing for the fixed
// parameters 0 and 9, a day out of range or a break time that is not a time
// of day.
std::optional<std::string> BuildAccessParameterData(const TAccessParameterRow& row, int day);

// 'T': one holder for a controller. An inactive holder goes out without
// its card. Nothing when the card number does not fit the controller's 32
// bits, or an access parameter does not fit its nibble.
std::optional<std::string> BuildHolderData(const THolderRow& row, int controller);
inline constexpr int64_t kMaxCardNumber = 0xFFFFFFFFLL;

// The TXNs row of an 'X' reply from a controller. Holder details are copied
// for card events only (not system or alarm events, not the push button or
// an unknown card); a card event whose slot holds no holder is "Unknown".
TTransactionRow TransactionFromReply(const TTransactionRecord& record, int deviceId,
                                     const std::optional<THolderRow>& holder);
// Whether the holder of an event is looked up at all.
bool IsCardEvent(const TTransactionRecord& record);
