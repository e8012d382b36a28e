/*
 * Translates between the site's rows and the messages exchanged with a controller. On the way out,
 * row values are range-checked or narrowed into a plain message struct, which an Encode function
 * turns into the data bytes of a frame. On the way back, a decoded reply is written into the
 * caller's row or made into a new transaction row. Nothing here sends, saves or keeps state
 * between calls: dates, holidays and holders come in as arguments, so the functions can be called
 * in any order.
 */
#include "comms/ControllerCommands.h"

#include <cmath>

namespace {
// Wraps instead of clamping: 300 becomes 44 and -1 becomes 255.
uint8_t LowByte(int v) { return static_cast<uint8_t>(v & 0xFF); }

// Accepts digits only, so a sign or a blank is refused; out is left untouched on failure.
bool ParseTwoDigits(std::string_view text, size_t at, int& out) {
  if (at + 2 > text.size()) return false;
  char a = text[at], b = text[at + 1];
  if (a < '0' || a > '9' || b < '0' || b > '9') return false;
  out = (a - '0') * 10 + (b - '0');
  return true;
}

// Fixed width for 0 to 99: 7 gives "07". Of a longer number only the last two digits stay.
std::string TwoDigits(int v) {
  std::string s = std::to_string(v);
  if (s.size() < 2) s.insert(0, "0");
  return s.substr(s.size() - 2);
}
}  // namespace

// Compares the whole data, not the letter, so "W0" gets the ordinary reply time-out.
int CommandTimeoutMs(std::string_view data) {
  if (data == "W1" || data == "W2") return kWriteModeTimeoutMs;
  return kReplyTimeoutMs;
}

// 0.25 s is 2.5 tenths and goes as 2; 30 s is 300 tenths and wraps to 44.
uint8_t TenthsByte(double seconds) {
  // nearbyint rounds in the current mode, which is to nearest, ties to even.
  double r = std::nearbyint(seconds * 10.0);
  // NaN and infinity have no remainder to reduce, and casting them to an integer is undefined.
  if (!std::isfinite(r)) return 0;
  r = std::fmod(r, 256.0);
  // fmod keeps the sign of its first operand, so -10 must be lifted to 246 before the cast.
  if (r < 0) r += 256.0;
  return static_cast<uint8_t>(r);
}

// Counterpart of StoreConfigReply: a flag added or moved here must change there too. Values
// outside the two known choices collapse, so a relay text other than "P" leaves its bit clear and
// reads back as "T".
TControllerConfig ConfigFromRow(const TControllerRow& row) {
  using namespace qvconfig;
  TControllerConfig c;
  c.ReaderAApbTime = LowByte(row.ReaderAApbTime);
  c.ReaderBApbTime = LowByte(row.ReaderBApbTime);
  c.DoorAStrikeTenths = TenthsByte(row.DoorAStrikeTime);
  c.DoorAOpenDelayTenths = TenthsByte(row.DoorAOpenDelay);
  c.DoorAAllowedOpen = LowByte(row.DoorAAllowedOpen);
  c.DoorALeftOpen = LowByte(row.DoorALeftOpen);
  c.DoorBStrikeTenths = TenthsByte(row.DoorBStrikeTime);
  c.DoorBOpenDelayTenths = TenthsByte(row.DoorBOpenDelay);
  c.DoorBAllowedOpen = LowByte(row.DoorBAllowedOpen);
  c.DoorBLeftOpen = LowByte(row.DoorBLeftOpen);
  c.DoorFlags = (row.DoorASwitch ? kDoorASwitch : 0) | (row.DoorBSwitch ? kDoorBSwitch : 0) |
                (row.DoorARelay == "P" ? kDoorARelayP : 0) |
                (row.DoorBRelay == "P" ? kDoorBRelayP : 0) | (row.Doors == 2 ? kTwoDoors : 0) |
                (row.APBType == 1 ? kApbType1 : 0) | (row.ReaderAApb ? kReaderAApb : 0) |
                (row.ReaderBApb ? kReaderBApb : 0);
  c.AlarmFlags = (row.DoorAForced ? kDoorAForced : 0) | (row.DoorBForced ? kDoorBForced : 0) |
                 (row.DoorALeft ? kDoorALeft : 0) | (row.DoorBLeft ? kDoorBLeft : 0) |
                 (row.ReaderAAlarmBeep ? kReaderAAlarmBeep : 0) |
                 (row.ReaderBAlarmBeep ? kReaderBAlarmBeep : 0);
  c.ReaderFlags = (row.ReaderADenied ? kReaderADenied : 0) |
                  (row.ReaderBDenied ? kReaderBDenied : 0) |
                  (row.ReaderAAccess ? kReaderAAccess : 0) |
                  (row.ReaderBAccess ? kReaderBAccess : 0) | (row.TimeMaster ? kTimeMaster : 0);
  c.OctPulseTime = LowByte(row.OctPulseTime);
  // Door A takes the low nibble and door B the high one, which needs states of 0 to 15: A = 3 and
  // B = 2 give 35, split again into 3 and 2 when a reply is stored.
  c.DoorStates = LowByte(row.DoorAState + 16 * row.DoorBState);
  return c;
}

std::string BuildConfigData(const TControllerRow& row) { return EncodeConfig(ConfigFromRow(row)); }

// Overwrites only what the reply carries, leaving the row's other fields alone. Times come back at
// the resolution of the frame: 3.14 s sent as 31 tenths is stored as 3.1.
void StoreConfigReply(const TControllerConfig& c, TControllerRow& row) {
  using namespace qvconfig;
  row.ReaderAApbTime = c.ReaderAApbTime;
  row.ReaderBApbTime = c.ReaderBApbTime;
  row.DoorAStrikeTime = c.DoorAStrikeTenths / 10.0;
  row.DoorAOpenDelay = c.DoorAOpenDelayTenths / 10.0;
  row.DoorAAllowedOpen = c.DoorAAllowedOpen;
  row.DoorALeftOpen = c.DoorALeftOpen;
  row.DoorBStrikeTime = c.DoorBStrikeTenths / 10.0;
  row.DoorBOpenDelay = c.DoorBOpenDelayTenths / 10.0;
  row.DoorBAllowedOpen = c.DoorBAllowedOpen;
  row.DoorBLeftOpen = c.DoorBLeftOpen;
  row.DoorASwitch = c.DoorFlags & kDoorASwitch;
  row.DoorBSwitch = c.DoorFlags & kDoorBSwitch;
  row.DoorARelay = (c.DoorFlags & kDoorARelayP) ? "P" : "T";
  row.DoorBRelay = (c.DoorFlags & kDoorBRelayP) ? "P" : "T";
  row.Doors = (c.DoorFlags & kTwoDoors) ? 2 : 1;
  row.APBType = (c.DoorFlags & kApbType1) ? 1 : 0;
  row.ReaderAApb = c.DoorFlags & kReaderAApb;
  row.ReaderBApb = c.DoorFlags & kReaderBApb;
  row.DoorAForced = c.AlarmFlags & kDoorAForced;
  row.DoorBForced = c.AlarmFlags & kDoorBForced;
  row.DoorALeft = c.AlarmFlags & kDoorALeft;
  row.DoorBLeft = c.AlarmFlags & kDoorBLeft;
  row.ReaderAAlarmBeep = c.AlarmFlags & kReaderAAlarmBeep;
  row.ReaderBAlarmBeep = c.AlarmFlags & kReaderBAlarmBeep;
  row.ReaderADenied = c.ReaderFlags & kReaderADenied;
  row.ReaderBDenied = c.ReaderFlags & kReaderBDenied;
  row.ReaderAAccess = c.ReaderFlags & kReaderAAccess;
  row.ReaderBAccess = c.ReaderFlags & kReaderBAccess;
  row.TimeMaster = c.ReaderFlags & kTimeMaster;
  row.OctPulseTime = c.OctPulseTime;
  row.DoorAState = c.DoorStates & 0x0F;
  row.DoorBState = c.DoorStates >> 4;
  row.CfgRequired = false;
  row.Active = true;
}

void StoreVersionReply(const TVersionReply& version, TControllerRow& row) {
  row.Version = version.VersionText();
  row.Memory = version.MemorySize;
}

// The start day belongs to the period and the end day does not. With summer from October to April,
// a January day passes through the second return; equal dates make every day summer.
bool InSummerPeriod(const TCalendarDate& s, const TCalendarDate& w, const TCalendarDate& t) {
  if (w > s) return s <= t && t < w;
  return t >= s || t < w;
}

std::optional<std::string> BuildDateTimeData(const TDateTimeSettings& page) {
  const std::string& text = page.CurrentTime;
  TDateTimeCommand c;
  // The length test must come first, as it guards the indexing after it. Text beyond the eighth
  // character is ignored.
  if (text.size() < 8 || text[2] != ':' || text[5] != ':' ||
      !ParseTwoDigits(text, 0, c.Clock.Hour) || !ParseTwoDigits(text, 3, c.Clock.Minute) ||
      !ParseTwoDigits(text, 6, c.Clock.Second))
    return std::nullopt;
  if (c.Clock.Hour > 23 || c.Clock.Minute > 59 || c.Clock.Second > 59) return std::nullopt;
  const TCalendarDate& d = page.CurrentDate;
  if (d.Year < 2000 || d.Year > 2099 || !IsValidDate(d.Year, d.Month, d.Day)) return std::nullopt;
  if (!IsValidDate(page.SummerStart.Year, page.SummerStart.Month, page.SummerStart.Day) ||
      !IsValidDate(page.WinterStart.Year, page.WinterStart.Month, page.WinterStart.Day))
    return std::nullopt;
  c.Clock.Year = d.Year;
  c.Clock.Month = d.Month;
  c.Clock.Day = d.Day;
  // Computed from the date, so the weekday sent cannot disagree with it.
  c.Clock.DayOfWeek = DayOfWeek(d.Year, d.Month, d.Day);
  c.SummerDay = page.SummerStart.Day;
  c.SummerMonth = page.SummerStart.Month;
  c.WinterDay = page.WinterStart.Day;
  c.WinterMonth = page.WinterStart.Month;
  // Bit 0 says whether Today, not the date being sent, lies in summer; bit 1 says whether daylight
  // saving applies. The two are independent, so both together give 3.
  c.DaylightFlags = (InSummerPeriod(page.SummerStart, page.WinterStart, page.Today) ? 1 : 0) |
                    (page.ApplyDaylightSaving ? 2 : 0);
  return EncodeDateTimeCommand(c);
}

std::string ClockTimeText(const TControllerClock& clock) {
  return TwoDigits(clock.Hour) + ":" + TwoDigits(clock.Minute) + ":" + TwoDigits(clock.Second);
}

// From November 2024, frame 1 is November 2024 and frame 3 is month 13, carried over to January
// 2025.
TYearMonth HolidayFrameMonth(const TCalendarDate& today, int k) {
  TYearMonth m{today.Year, today.Month + k - 1};
  while (m.Month > 12) {
    m.Month -= 12;
    m.Year += 1;
  }
  return m;
}

uint32_t HolidayDayMask(const std::vector<TCalendarDate>& holidays, TYearMonth month) {
  uint32_t mask = 0;
  for (const TCalendarDate& h : holidays) {
    // The day check also keeps the shift below within 0 to 30. Day 1 is bit 0, so the 25th sets
    // bit 24; a duplicate holiday changes nothing.
    if (h.Month != month.Month || h.Day < 1 || h.Day > 31) continue;
    if (h.Year == 1900 || h.Year == month.Year) mask |= 1u << (h.Day - 1);
  }
  return mask;
}

std::string BuildHolidaysData(const std::vector<TCalendarDate>& holidays, TYearMonth month) {
  // Months are counted from 0 in the frame, so January goes as 0.
  return EncodeHolidays({month.Month - 1, HolidayDayMask(holidays, month)});
}

std::optional<std::string> BuildAccessParameterData(const TAccessParameterRow& row, int day) {
  if (row.Key < 1 || row.Key > 8 || day < 0 || day > 7) return std::nullopt;
  TAccessParameterDay d;
  // Eight days per parameter, with slots from 0 to 63: parameter 3, day 2 is slot 18.
  d.Slot = (row.Key - 1) * 8 + day;
  d.ZoneActive = row.ZoneActive[day];
  for (int b = 0; b < 4; ++b) {
    int32_t ms = row.BreakTimeMs[day][b];
    // Exactly 24 hours is refused as well, since it would give hour 24.
    if (ms < 0 || ms >= 24 * 3600 * 1000) return std::nullopt;
    // Seconds are not sent: 23:59:59, a break not in use, goes as 23:59.
    d.Breaks[b] = {ms / 3600000, ms / 60000 % 60};
  }
  return EncodeAccessParameterDay(d);
}

std::optional<std::string> BuildHolderData(const THolderRow& row, int controller) {
  if (controller < 0 || controller >= kCommsControllerCount) return std::nullopt;
  if (row.Key < 0 || row.Key >= kHolderSlots) return std::nullopt;
  THolderRecord h;
  h.Slot = row.Key;
  // The card number is checked only for an active holder, so an unusable number cannot stop a
  // deactivation from being sent.
  if (row.Active) {
    if (row.CardNumber < 0 || row.CardNumber > kMaxCardNumber) return std::nullopt;
    h.CardNumber = static_cast<uint32_t>(row.CardNumber);
  }
  h.Apb = row.Apb;
  h.AccessA = row.AccessA[controller];
  h.AccessB = row.AccessB[controller];
  if (h.AccessA < 0 || h.AccessA > 15 || h.AccessB < 0 || h.AccessB > 15) return std::nullopt;
  return EncodeHolder(h);
}

bool IsCardEvent(const TTransactionRecord& r) {
  return !r.System() && !r.Alarm() && r.Code() != 1 && r.Code() != 2;
}

// A holder passed with an event that is not a card event is ignored. An "Unknown" row keeps its
// default card number.
TTransactionRow TransactionFromReply(const TTransactionRecord& r, int deviceId,
                                     const std::optional<THolderRow>& holder) {
  TTransactionRow t;
  t.Datestamp = {{r.Year, r.Month, r.Day}, r.Hour, r.Minute, r.Second};
  t.TxnCode = r.Code();
  t.System = r.System();
  t.Alarm = r.Alarm();
  // A zero character means no reader, and the field then keeps its default.
  if (char reader = r.Reader()) t.Reader = std::string(1, reader);
  t.DeviceID = deviceId;
  if (IsCardEvent(r)) {
    if (holder) {
      t.CardNumber = holder->CardNumber;
      t.FirstName = holder->FirstName;
      t.LastName = holder->LastName;
      t.Groups = holder->Groups;
    } else {
      t.FirstName = "Unknown";
    }
  }
  return t;
}
