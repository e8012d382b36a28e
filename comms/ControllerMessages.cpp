/*
 * Translates between plain records and the data bytes that travel inside a frame, mostly in
 * encoder and decoder pairs. An encoder writes the letter and then its fields in a fixed order;
 * the decoder checks the length first, because the small readers below index without bounds
 * checks, and then takes the same positions back. A decoder returns nothing as soon as a check
 * fails, so its caller does not see a half-filled record. Nothing is remembered between calls. A
 * field moved or added on one side must change on the other side too, and in the length constant
 * if the size changes.
 */
#include "comms/ControllerMessages.h"

#include "comms/Frame.h"

namespace {
// Keeps the low 8 bits, whether or not char is signed on the platform.
char Byte(int v) { return static_cast<char>(static_cast<uint8_t>(v)); }
// Going through uint8_t matters: where char is signed, byte 0xF0 would widen to -16 and spoil the
// shifts and ORs built on it. The index is not checked, so callers test the size first.
uint8_t At(std::string_view data, size_t i) { return static_cast<uint8_t>(data[i]); }
uint16_t Word(std::string_view data, size_t i) {
  return static_cast<uint16_t>(At(data, i) | (At(data, i + 1) << 8));
}
// Sends the low 16 bits only, low byte first: 0x1234 goes out as 34 12. EncodeHolidays relies on
// the upper bits being dropped here.
void PutWord(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(ByteOfWord(v, 0)));
  out.push_back(static_cast<char>(ByteOfWord(v, 1)));
}

// Reads BCD bytes into ints; false when a digit is above 9.
bool ReadBcd(std::string_view data, size_t at, std::initializer_list<int*> out) {
  // Values ahead of a bad digit are already stored when this fails, so callers must drop the
  // record they were filling.
  for (int* v : out) {
    uint8_t b = At(data, at++);
    if (!IsBcd(b)) return false;
    *v = BcdToByte(b);
  }
  return true;
}

// Dates and times in replies: each byte is converted as high nibble x 10 +
// low nibble whatever its digits, and only the result is judged, as a date
// or a time. (A controller's 0x0A seconds are 10 seconds.)
void ReadReplyBcd(std::string_view data, size_t at, std::initializer_list<int*> out) {
  for (int* v : out) *v = BcdToByte(At(data, at++));
}

bool IsValidTime(int h, int m, int s) {
  return h >= 0 && h < 24 && m >= 0 && m < 60 && s >= 0 && s < 60;
}

// Seconds, minutes, hours, day, weekday, month, year: the clock as both the
// 'I' command and the 'I' reply carry it, from data position 1.
void PutClock(std::string& out, const TControllerClock& c) {
  out.push_back(Byte(ByteToBcd(c.Second)));
  out.push_back(Byte(ByteToBcd(c.Minute)));
  out.push_back(Byte(ByteToBcd(c.Hour)));
  out.push_back(Byte(ByteToBcd(c.Day)));
  out.push_back(Byte(c.DayOfWeek));
  out.push_back(Byte(ByteToBcd(c.Month)));
  out.push_back(Byte(ByteToBcd((c.Year - 2000) % 256)));
}

// Needs at least 8 bytes. The weekday at position 5 is plain binary, so the BCD fields are read in
// two runs around it, 1 to 4 and 6 to 7.
std::optional<TControllerClock> GetClock(std::string_view data) {
  TControllerClock c;
  int year = 0;
  ReadReplyBcd(data, 1, {&c.Second, &c.Minute, &c.Hour, &c.Day});
  ReadReplyBcd(data, 6, {&c.Month, &year});
  c.DayOfWeek = At(data, 5);
  c.Year = 2000 + year;
  if (!IsValidDate(c.Year, c.Month, c.Day) || !IsValidTime(c.Hour, c.Minute, c.Second))
    return std::nullopt;
  return c;
}
}  // namespace

// 47 becomes 4 * 16 + 7 = 0x47.
uint8_t ByteToBcd(int value) { return static_cast<uint8_t>((value / 10) * 16 + value % 10); }
// A nibble above 9 still counts at face value: 0x1F gives 1 * 10 + 15 = 25. Callers that must
// refuse such bytes ask IsBcd first.
int BcdToByte(uint8_t bcd) { return (bcd >> 4) * 10 + (bcd & 0x0F); }
bool IsBcd(uint8_t bcd) { return (bcd >> 4) <= 9 && (bcd & 0x0F) <= 9; }

// The month must already be 1 to 12, since it indexes the table.
int DayOfWeek(int year, int month, int day) {
  static const int offset[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
  // January and February count with the year before, which puts the leap day at the end of the
  // counted year. For 1 January 2000 the sum is 1999 + 499 - 19 + 4 + 0 + 1 = 2484, which leaves
  // 6, Saturday.
  if (month < 3) year -= 1;
  return (year + year / 4 - year / 100 + year / 400 + offset[month - 1] + day) % 7;
}

bool IsValidDate(int year, int month, int day) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Has to come before the table lookup, where month - 1 is the index.
  if (month < 1 || month > 12 || day < 1) return false;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return day <= days[month - 1] + (month == 2 && leap ? 1 : 0);
}

std::string EncodeConfig(const TControllerConfig& c) {
  // The brace form builds the string from the listed characters, so zero bytes are kept. The
  // letter and 15 values make up kConfigDataLength.
  return std::string{'C',
                     Byte(c.ReaderAApbTime),
                     Byte(c.ReaderBApbTime),
                     Byte(c.DoorAStrikeTenths),
                     Byte(c.DoorAOpenDelayTenths),
                     Byte(c.DoorAAllowedOpen),
                     Byte(c.DoorALeftOpen),
                     Byte(c.DoorBStrikeTenths),
                     Byte(c.DoorBOpenDelayTenths),
                     Byte(c.DoorBAllowedOpen),
                     Byte(c.DoorBLeftOpen),
                     Byte(c.DoorFlags),
                     Byte(c.AlarmFlags),
                     Byte(c.ReaderFlags),
                     Byte(c.OctPulseTime),
                     Byte(c.DoorStates)};
}

std::optional<TControllerConfig> DecodeConfig(std::string_view d) {
  // Only a minimum: extra bytes at the end are ignored, here and in the other decoders that
  // compare with a length constant.
  if (d.size() < kConfigDataLength) return std::nullopt;
  TControllerConfig c;
  c.ReaderAApbTime = At(d, 1);
  c.ReaderBApbTime = At(d, 2);
  c.DoorAStrikeTenths = At(d, 3);
  c.DoorAOpenDelayTenths = At(d, 4);
  c.DoorAAllowedOpen = At(d, 5);
  c.DoorALeftOpen = At(d, 6);
  c.DoorBStrikeTenths = At(d, 7);
  c.DoorBOpenDelayTenths = At(d, 8);
  c.DoorBAllowedOpen = At(d, 9);
  c.DoorBLeftOpen = At(d, 10);
  c.DoorFlags = At(d, 11);
  c.AlarmFlags = At(d, 12);
  c.ReaderFlags = At(d, 13);
  c.OctPulseTime = At(d, 14);
  c.DoorStates = At(d, 15);
  return c;
}

std::string EncodeDateTimeCommand(const TDateTimeCommand& c) {
  std::string out(1, 'I');
  PutClock(out, c.Clock);
  out.push_back(Byte(ByteToBcd(c.SummerDay)));
  out.push_back(Byte(ByteToBcd(c.SummerMonth)));
  out.push_back(Byte(ByteToBcd(c.WinterDay)));
  out.push_back(Byte(ByteToBcd(c.WinterMonth)));
  out.push_back(Byte(c.DaylightFlags));
  return out;
}

std::optional<TDateTimeCommand> DecodeDateTimeCommand(std::string_view d) {
  if (d.size() < kDateTimeCommandLength) return std::nullopt;
  TDateTimeCommand c;
  std::optional<TControllerClock> clock = GetClock(d);
  if (!clock) return std::nullopt;
  c.Clock = *clock;
  // Positions 8 to 11, day before month for each season. Digits are tested because BcdToByte would
  // turn 0x1A into a plausible 20.
  if (!ReadBcd(d, 8, {&c.SummerDay, &c.SummerMonth, &c.WinterDay, &c.WinterMonth}))
    return std::nullopt;
  // The daylight-saving dates carry no year; 29 February is a real date.
  if (!IsValidDate(2000, c.SummerMonth, c.SummerDay) ||
      !IsValidDate(2000, c.WinterMonth, c.WinterDay))
    return std::nullopt;
  c.DaylightFlags = At(d, 12);
  return c;
}

std::string EncodeClockReply(const TControllerClock& clock) {
  std::string out(1, 'I');
  PutClock(out, clock);
  return out;
}

std::optional<TControllerClock> DecodeClockReply(std::string_view d) {
  if (d.size() < kClockReplyLength) return std::nullopt;
  return GetClock(d);
}

std::string EncodeHolidays(const THolidayMonth& m) {
  std::string out{'H', Byte(m.MonthIndex)};
  // Low word, then high word, so the mask travels least significant byte first. Day 17 alone is
  // bit 16, mask 0x00010000, sent as 00 00 01 00.
  PutWord(out, m.DayMask);
  PutWord(out, m.DayMask >> 16);
  return out;
}

std::optional<THolidayMonth> DecodeHolidays(std::string_view d) {
  if (d.size() < kHolidaysDataLength) return std::nullopt;
  THolidayMonth m;
  m.MonthIndex = At(d, 1);
  if (m.MonthIndex > 11) return std::nullopt;
  // The cast comes before the shift because Word promotes to a signed int, which a high word with
  // its top bit set would overflow.
  m.DayMask = Word(d, 2) | (static_cast<uint32_t>(Word(d, 4)) << 16);
  return m;
}

namespace {
// The value sent for an active zone; the decoder takes any nonzero byte as active.
constexpr uint8_t kZoneActive = 2;
}

std::string EncodeAccessParameterDay(const TAccessParameterDay& day) {
  std::string out{'S', Byte(day.Slot)};
  // Zone 5 goes first, and each zone but the first is followed by the break that precedes it in
  // the day, minutes before hours. Five zone bytes and four breaks of two bytes, after letter and
  // slot, give 15.
  for (int zone = 4; zone >= 0; --zone) {
    out.push_back(Byte(day.ZoneActive[zone] ? kZoneActive : 0));
    if (zone > 0) {
      const TAccessParameterDay::TBreak& b = day.Breaks[zone - 1];
      out.push_back(Byte(ByteToBcd(b.Minutes)));
      out.push_back(Byte(ByteToBcd(b.Hours)));
    }
  }
  return out;
}

std::optional<TAccessParameterDay> DecodeAccessParameterDay(std::string_view d) {
  if (d.size() < kAccessParameterDataLength) return std::nullopt;
  TAccessParameterDay day;
  day.Slot = At(d, 1);
  if (day.Slot >= kAccessParameterSlots) return std::nullopt;
  size_t at = 2;
  for (int zone = 4; zone >= 0; --zone) {
    day.ZoneActive[zone] = At(d, at++) != 0;
    if (zone > 0) {
      TAccessParameterDay::TBreak& b = day.Breaks[zone - 1];
      if (!ReadBcd(d, at, {&b.Minutes, &b.Hours})) return std::nullopt;
      if (!IsValidTime(b.Hours, b.Minutes, 0)) return std::nullopt;
      // ReadBcd advances only its own copy of the position, so the two break bytes are skipped
      // here.
      at += 2;
    }
  }
  return day;
}

std::string EncodeHolder(const THolderRecord& h) {
  std::string out(1, 'T');
  PutWord(out, static_cast<uint32_t>(h.Slot));
  // Most significant byte first, the reverse of the slot just before it: card 0x01020304 goes out
  // as 01 02 03 04.
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>(ByteOfWord(h.CardNumber, i)));
  out.push_back(Byte(h.Apb ? 1 : 0));
  // Reader A takes the high nibble: A = 3 and B = 5 give 53, 0x35. Both must stay within 0..15, or
  // B would spill into A.
  out.push_back(Byte(16 * h.AccessA + h.AccessB));
  return out;
}

std::optional<THolderRecord> DecodeHolder(std::string_view d) {
  if (d.size() < kHolderDataLength) return std::nullopt;
  THolderRecord h;
  h.Slot = Word(d, 1);
  if (h.Slot >= kHolderSlots) return std::nullopt;
  // Only the top byte needs the cast: 0x80 or more shifted by 24 does not fit a signed int, while
  // the lower shifts do.
  h.CardNumber = (static_cast<uint32_t>(At(d, 3)) << 24) | (At(d, 4) << 16) | (At(d, 5) << 8) |
                 At(d, 6);
  h.Apb = At(d, 7) != 0;
  h.AccessA = At(d, 8) >> 4;
  h.AccessB = At(d, 8) & 0x0F;
  return h;
}

std::string EncodeRequest(char letter) {
  return std::string{letter, static_cast<char>(qvframe::kENQ)};
}

bool IsRequest(std::string_view d, char letter) {
  // The size must match exactly, so a longer message with the same letter is not taken for a plain
  // request.
  return d.size() == 2 && d[0] == letter && At(d, 1) == qvframe::kENQ;
}

std::string EncodeTransactionAck(uint16_t counter) {
  std::string out(1, 'x');
  PutWord(out, counter);
  return out;
}

std::string EncodeMemoryRead(uint16_t address) {
  std::string out(1, 'm');
  PutWord(out, address);
  return out;
}

// Three bytes are the letter and the word; the letter is not looked at, which lets 'x' and 'm'
// share this.
std::optional<uint16_t> DecodeWordArgument(std::string_view d) {
  if (d.size() < 3) return std::nullopt;
  return Word(d, 1);
}

std::string EncodePrepare() {
  return std::string{'L', static_cast<char>(qvframe::kControllerFamily),
                     static_cast<char>(qvframe::kControllerFamily)};
}

// Compares the whole string, so trailing bytes make it false.
bool IsPrepare(std::string_view d) { return d == EncodePrepare(); }

std::string EncodeWriteMode(char digit) { return std::string{'W', digit}; }

std::string EncodeMemoryWrite(const TMemoryWrite& w) {
  std::string out(1, 'M');
  PutWord(out, static_cast<uint32_t>(w.Block));
  // The explicit size carries zero bytes through, where a C string would end at the first one.
  out.append(reinterpret_cast<const char*>(w.Bytes.data()), w.Bytes.size());
  return out;
}

std::optional<TMemoryWrite> DecodeMemoryWrite(std::string_view d) {
  if (d.size() < kMemoryWriteDataLength) return std::nullopt;
  TMemoryWrite w;
  w.Block = Word(d, 1);
  // 32768 / 8 gives 4096 blocks, so 4095 is the last, covering addresses 32760 to 32767.
  if (w.Block >= kMemorySize / kMemoryBlockSize) return std::nullopt;
  for (int i = 0; i < kMemoryBlockSize; ++i) w.Bytes[i] = At(d, 3 + i);
  return w;
}

std::string EncodeMemoryReply(const TMemoryBlock& bytes) {
  std::string out(1, 'M');
  out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return out;
}

// The reply names no address, so the caller has to remember which read it answers.
std::optional<TMemoryBlock> DecodeMemoryReply(std::string_view d) {
  if (d.size() < kMemoryReplyLength) return std::nullopt;
  TMemoryBlock b;
  for (int i = 0; i < kMemoryBlockSize; ++i) b[i] = At(d, 1 + i);
  return b;
}

std::string TVersionReply::VersionText() const {
  // '1', '2', '3' reads as "1.23".
  return std::string{Version[0], '.', Version[1], Version[2]};
}

std::string EncodeVersionReply(const TVersionReply& r) {
  std::string out{'V', r.Version[0], r.Version[1], r.Version[2]};
  PutWord(out, r.MemorySize);
  return out;
}

std::optional<TVersionReply> DecodeVersionReply(std::string_view d) {
  if (d.size() < kVersionReplyLength) return std::nullopt;
  // The version is kept as text, which ends at a NUL: a version byte of 0
  // could only be stored cut short, so such a reply is refused whole.
  for (size_t i = 1; i <= 3; ++i)
    if (d[i] == '\0') return std::nullopt;
  TVersionReply r;
  r.Version = {d[1], d[2], d[3]};
  r.MemorySize = Word(d, 4);
  return r;
}

std::string EncodeCountersReply(const TTransactionCounters& c) {
  std::string out(1, 'A');
  PutWord(out, c.First);
  PutWord(out, c.Second);
  return out;
}

std::optional<TTransactionCounters> DecodeCountersReply(std::string_view d) {
  if (d.size() < kCountersReplyLength) return std::nullopt;
  return TTransactionCounters{Word(d, 1), Word(d, 3)};
}

std::string EncodeTransactionReply(const TTransactionRecord& r) {
  // Unlike the clock layout there is no weekday byte: month follows day directly.
  std::string out{'X',
                  Byte(ByteToBcd(r.Second)),
                  Byte(ByteToBcd(r.Minute)),
                  Byte(ByteToBcd(r.Hour)),
                  Byte(ByteToBcd(r.Day)),
                  Byte(ByteToBcd(r.Month)),
                  Byte(ByteToBcd((r.Year - 2000) % 256)),
                  Byte(r.Flags)};
  PutWord(out, r.Slot);
  return out;
}

std::optional<TTransactionRecord> DecodeTransactionReply(std::string_view d) {
  if (d.size() < kTransactionReplyLength) return std::nullopt;
  TTransactionRecord r;
  int year = 0;
  // Six bytes in one run, positions 1 to 6, judged only after all are converted.
  ReadReplyBcd(d, 1, {&r.Second, &r.Minute, &r.Hour, &r.Day, &r.Month, &year});
  r.Year = 2000 + year;
  if (!IsValidDate(r.Year, r.Month, r.Day) || !IsValidTime(r.Hour, r.Minute, r.Second))
    return std::nullopt;
  // Kept whole; the record's accessors split it. 0x61 reads as code 0x21 with the alarm bit set,
  // from reader A.
  r.Flags = At(d, 7);
  r.Slot = Word(d, 8);
  return r;
}
