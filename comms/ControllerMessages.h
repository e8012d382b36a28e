#pragma once
// The data bytes of every command the host sends and every reply a
// controller gives, each layout written once here with its encoder and its
// decoder. The envelope around them is in Frame.h.
//
// Encodings on the line: dates and times packed BCD with the year - 2000;
// strike and open-delay times in tenths of a second; 16-bit values
// little-endian; card numbers most significant byte first; ENQ (0x05) as
// the argument of a plain request.
//
// Encoders return the data bytes (letter first). Decoders take data bytes
// (letter first, not checked: the caller dispatches on it) and return
// nothing when the data is too short or a value cannot be what it claims
// (a date that does not exist; in commands also BCD digits above 9). Reply
// dates and times take each byte as high nibble x 10 + low nibble and are
// then checked as a date or a time.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// 0..99 as two BCD digits, and back (high nibble * 10 + low nibble).
uint8_t ByteToBcd(int value);
int BcdToByte(uint8_t bcd);
bool IsBcd(uint8_t bcd);
// Byte `index` (0 = least significant) of a value.
inline uint8_t ByteOfWord(uint32_t value, int index) {
  return static_cast<uint8_t>(value >> (8 * index));
}
// 0 Sunday to 6 Saturday, for a Gregorian date.
int DayOfWeek(int year, int month, int day);
bool IsValidDate(int year, int month, int day);

// 'C' command and 'C' reply: the controller's configuration, 15 value
// bytes after the letter in this order.
struct TControllerConfig {
  uint8_t ReaderAApbTime = 0;
  uint8_t ReaderBApbTime = 0;
  uint8_t DoorAStrikeTenths = 0;
  uint8_t DoorAOpenDelayTenths = 0;
  uint8_t DoorAAllowedOpen = 0;
  uint8_t DoorALeftOpen = 0;
  uint8_t DoorBStrikeTenths = 0;
  uint8_t DoorBOpenDelayTenths = 0;
  uint8_t DoorBAllowedOpen = 0;
  uint8_t DoorBLeftOpen = 0;
  uint8_t DoorFlags = 0;    // bits below
  uint8_t AlarmFlags = 0;   // bits below
  uint8_t ReaderFlags = 0;  // bits below
  uint8_t OctPulseTime = 0;
  uint8_t DoorStates = 0;   // door A low nibble, door B high; 0 normal, 1 locked, 2 unlocked

  bool operator==(const TControllerConfig&) const = default;
};
namespace qvconfig {
inline constexpr uint8_t kDoorASwitch = 0x01, kDoorBSwitch = 0x02, kDoorARelayP = 0x04,
                         kDoorBRelayP = 0x08, kTwoDoors = 0x10, kApbType1 = 0x20,
                         kReaderAApb = 0x40, kReaderBApb = 0x80;
inline constexpr uint8_t kDoorAForced = 0x01, kDoorBForced = 0x02, kDoorALeft = 0x04,
                         kDoorBLeft = 0x08, kReaderAAlarmBeep = 0x40, kReaderBAlarmBeep = 0x80;
inline constexpr uint8_t kReaderADenied = 0x01, kReaderBDenied = 0x02, kReaderAAccess = 0x04,
                         kReaderBAccess = 0x08, kTimeMaster = 0x80;
}  // namespace qvconfig
inline constexpr size_t kConfigDataLength = 16;
std::string EncodeConfig(const TControllerConfig& config);
std::optional<TControllerConfig> DecodeConfig(std::string_view data);

// A controller's clock: seconds, minutes, hours, day, day of week (binary,
// 0 Sunday), month, year - 2000, in that order on the line.
struct TControllerClock {
  int Year = 2000;  // 2000..2099
  int Month = 1;
  int Day = 1;
  int Hour = 0;
  int Minute = 0;
  int Second = 0;
  int DayOfWeek = 6;  // 1 January 2000 was a Saturday

  bool operator==(const TControllerClock&) const = default;
};

// 'I' command: set the clock and the daylight-saving dates.
struct TDateTimeCommand {
  TControllerClock Clock;
  int SummerDay = 1, SummerMonth = 1;
  int WinterDay = 1, WinterMonth = 1;
  uint8_t DaylightFlags = 0;  // bit 0: now in summer time; bit 1: apply daylight saving

  bool operator==(const TDateTimeCommand&) const = default;
};
inline constexpr size_t kDateTimeCommandLength = 13;
inline constexpr size_t kClockReplyLength = 8;
std::string EncodeDateTimeCommand(const TDateTimeCommand& command);
std::optional<TDateTimeCommand> DecodeDateTimeCommand(std::string_view data);
// 'I' reply: the clock alone. The weekday byte is carried but not checked.
std::string EncodeClockReply(const TControllerClock& clock);
std::optional<TControllerClock> DecodeClockReply(std::string_view data);

// 'H': the holidays of one month.
struct THolidayMonth {
  int MonthIndex = 0;    // 0 January .. 11 December
  uint32_t DayMask = 0;  // bit d-1 for day d

  bool operator==(const THolidayMonth&) const = default;
};
inline constexpr size_t kHolidaysDataLength = 6;
std::string EncodeHolidays(const THolidayMonth& month);
std::optional<THolidayMonth> DecodeHolidays(std::string_view data);

// 'S': one day of one access parameter. Slot = (parameter - 1) * 8 + day,
// day 7 being the holiday day. Five time zones split by four breaks; a
// break of 23:59 is not in use. The line carries the day from its last
// zone to its first.
struct TAccessParameterDay {
  struct TBreak {
    int Hours = 23;
    int Minutes = 59;
    bool operator==(const TBreak&) const = default;
  };
  int Slot = 0;  // 0..63
  std::array<bool, 5> ZoneActive{};  // time zones 1..5
  std::array<TBreak, 4> Breaks{};    // TZ12, TZ23, TZ34, TZ45

  bool operator==(const TAccessParameterDay&) const = default;
};
inline constexpr int kAccessParameterSlots = 64;
inline constexpr size_t kAccessParameterDataLength = 15;
std::string EncodeAccessParameterDay(const TAccessParameterDay& day);
std::optional<TAccessParameterDay> DecodeAccessParameterDay(std::string_view data);

// 'T': one holder slot of a controller.
struct THolderRecord {
  int Slot = 0;             // 0..1998
  uint32_t CardNumber = 0;  // 0: no card (inactive or deleted holder)
  bool Apb = false;
  int AccessA = 0;  // access parameter of reader A, 0..15
  int AccessB = 0;  // access parameter of reader B, 0..15

  bool operator==(const THolderRecord&) const = default;
};
inline constexpr int kHolderSlots = 1999;
inline constexpr size_t kHolderDataLength = 9;
std::string EncodeHolder(const THolderRecord& holder);
std::optional<THolderRecord> DecodeHolder(std::string_view data);

// Plain requests: 'c' configuration, 'v' version, 'a' transaction counters,
// 'i' clock; each letter followed by ENQ.
std::string EncodeRequest(char letter);
bool IsRequest(std::string_view data, char letter);

// 'x': fetch the transaction at the given counter; 'm': read the 8 bytes at
// a byte address. Both carry a 16-bit value.
std::string EncodeTransactionAck(uint16_t counter);
std::string EncodeMemoryRead(uint16_t address);
// The 16-bit argument of 'x' and 'm'.
std::optional<uint16_t> DecodeWordArgument(std::string_view data);

// Memory and holder-store preparation: 'L' 08 08 unlocks; "W2" then erases
// the holders, "W1" opens memory for writing and "W0" closes it again.
std::string EncodePrepare();
bool IsPrepare(std::string_view data);
std::string EncodeWriteMode(char digit);  // '0', '1' or '2'

// Controller memory: 32 KiB, moved in blocks of 8 bytes. 'M' towards the
// controller carries the block number (address / 8) and the bytes; the 'M'
// reply to 'm' carries the bytes only.
inline constexpr int kMemorySize = 32768;
inline constexpr int kMemoryBlockSize = 8;
using TMemoryBlock = std::array<uint8_t, kMemoryBlockSize>;
struct TMemoryWrite {
  int Block = 0;
  TMemoryBlock Bytes{};
};
inline constexpr size_t kMemoryWriteDataLength = 11;
std::string EncodeMemoryWrite(const TMemoryWrite& write);
std::optional<TMemoryWrite> DecodeMemoryWrite(std::string_view data);
inline constexpr size_t kMemoryReplyLength = 9;
std::string EncodeMemoryReply(const TMemoryBlock& bytes);
std::optional<TMemoryBlock> DecodeMemoryReply(std::string_view data);

// 'V' reply: three version characters and the memory size. A reply whose
// version holds a NUL byte decodes to nothing, as the stored text could not
// carry it.
struct TVersionReply {
  std::array<char, 3> Version{'0', '0', '0'};
  uint16_t MemorySize = 0;

  // As the program shows it: first character, '.', the other two.
  std::string VersionText() const;
  bool operator==(const TVersionReply&) const = default;
};
inline constexpr size_t kVersionReplyLength = 6;
std::string EncodeVersionReply(const TVersionReply& reply);
std::optional<TVersionReply> DecodeVersionReply(std::string_view data);

// 'A' reply: the transaction counters. First counts the transactions
// recorded, second the next one to fetch; equal counters mean none waits.
struct TTransactionCounters {
  uint16_t First = 0;
  uint16_t Second = 0;
  bool operator==(const TTransactionCounters&) const = default;
};
inline constexpr size_t kCountersReplyLength = 5;
std::string EncodeCountersReply(const TTransactionCounters& counters);
std::optional<TTransactionCounters> DecodeCountersReply(std::string_view data);

// 'X' reply: one transaction.
struct TTransactionRecord {
  int Year = 2000, Month = 1, Day = 1;
  int Hour = 0, Minute = 0, Second = 0;
  uint8_t Flags = 0;  // code in bits 0..5 (bit 4 system, bit 5 alarm), bit 6 reader A, bit 7 reader B
  uint16_t Slot = 0;  // holder slot

  int Code() const { return Flags & 0x3F; }
  bool System() const { return Flags & 0x10; }
  bool Alarm() const { return Flags & 0x20; }
  // 'A', 'B' or 0 when no reader is named.
  char Reader() const { return (Flags & 0x40) ? 'A' : (Flags & 0x80) ? 'B' : 0; }
  bool operator==(const TTransactionRecord&) const = default;
};
inline constexpr size_t kTransactionReplyLength = 10;
std::string EncodeTransactionReply(const TTransactionRecord& record);
std::optional<TTransactionRecord> DecodeTransactionReply(std::string_view data);
