// What each command carries from the site's rows, byte for byte, and what
// each reply writes back into them.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "comms/ControllerCommands.h"
#include "comms/Frame.h"
#include "tests/support/ByteText.h"

namespace {

// Pins the command builders to literal hex and checks what the reply handlers write into site
// rows. Small helper functions make a valid row or page, and a test then changes the fields it is
// about, so a differing byte points back to one field. Builders that can refuse their input return
// an optional, and the refusal tests look only at whether it is empty. Rows are built afresh
// inside each test, so the tests share no state and can run in any order.
TControllerRow DefaultController(int id) {
  TControllerRow row;
  row.DeviceID = id;
  row.Active = true;
  return row;
}

TEST(ControllerCommandsTest, ConfigOfControllerThreeAtDefaults) {
  TControllerRow row = DefaultController(3);
  std::string data = BuildConfigData(row);
  // After the command byte come the two anti-passback times, then strike, delay, allowed and left
  // open for door A and again for door B. 1E is 30 tenths, the 3 second strike. The flag byte 1C
  // joins 04 and 08 for the relays with 10 for two doors.
  EXPECT_EQ(Hex(data), "43 00 00 1E 0A 00 1E 1E 0A 00 1E 1C 00 00 05 00");
  // The address 03 stands twice in the envelope, 10 00 is the length 16 with its low byte first,
  // and 5A is the XOR of the data bytes alone.
  EXPECT_EQ(Hex(BuildCommandFrame(3, data)),
            "04 08 03 08 03 10 00 02 43 00 00 1E 0A 00 1E 1E 0A 00 1E 1C 00 00 05 00 03 5A");
}

TEST(ControllerCommandsTest, ConfigFlagsAndValuesEachInTheirPlace) {
  TControllerRow row = DefaultController(0);
  row.ReaderAApbTime = 0x1234;  // integers keep their low 8 bits
  row.ReaderBApbTime = 7;
  row.DoorAStrikeTime = 0.25;  // 2.5 tenths: ties go to even
  row.DoorAOpenDelay = 0.75;   // 7.5 tenths
  row.DoorBStrikeTime = 25.5;
  row.DoorBOpenDelay = -1;     // kept to 8 bits like the integers
  row.DoorASwitch = true;
  row.DoorBRelay = "T";
  row.Doors = 1;
  row.APBType = 1;
  row.ReaderBApb = true;
  row.DoorBForced = true;
  row.DoorALeft = true;
  row.ReaderAAlarmBeep = true;
  row.ReaderBDenied = true;
  row.ReaderAAccess = true;
  row.TimeMaster = true;
  row.OctPulseTime = 9;
  row.DoorAState = 2;
  row.DoorBState = 1;
  std::string data = BuildConfigData(row);
  // The delay of -1 s becomes -10 tenths, whose low 8 bits are F6. In A5 the bit 08 is clear
  // because relay B is "T", and 10 is clear because there is one door. The last byte holds door
  // A's state in its low half and door B's in its high half, so 2 and 1 give 12.
  EXPECT_EQ(Hex(data), "43 34 07 02 08 00 1E FF F6 00 1E A5 46 86 09 12");

  // The reply of the same bytes gives the row back (times in tenths).
  TControllerRow back = DefaultController(0);
  // Both flags start as the opposite of what the reply must leave, so the two checks below fail if
  // StoreConfigReply does not write them.
  back.Active = false;
  back.CfgRequired = true;
  StoreConfigReply(*DecodeConfig(data), back);
  EXPECT_TRUE(back.Active);
  EXPECT_FALSE(back.CfgRequired);
  // The rows are compared through their bytes because rounding loses detail: 0.25 s went out as 2
  // tenths and 0x1234 as 0x34, so the original values cannot come back.
  EXPECT_EQ(BuildConfigData(back), data);
  EXPECT_EQ(back.DoorBRelay, "T");
  EXPECT_EQ(back.Doors, 1);
  EXPECT_DOUBLE_EQ(back.DoorBStrikeTime, 25.5);
}

TEST(ControllerCommandsTest, ConfigReplyStrikeTimeInSeconds) {
  TControllerRow row;
  // 0C is the default flag byte without the two-door bit 10, hence one door. In the last byte 21
  // the low half is door A's state 1 and the high half door B's state 2.
  StoreConfigReply(*DecodeConfig(Bytes("43 00 00 1E 0A 00 1E 1E 0A 00 1E 0C 00 00 05 21")), row);
  EXPECT_DOUBLE_EQ(row.DoorAStrikeTime, 3.0);
  EXPECT_DOUBLE_EQ(row.DoorAOpenDelay, 1.0);
  EXPECT_EQ(row.Doors, 1);
  EXPECT_EQ(row.DoorAState, 1);
  EXPECT_EQ(row.DoorBState, 2);
}

// Values outside 0 to 25.5 s wrap instead of being clamped: 25.6 s is 256 tenths, whose low 8 bits
// are 0, and -0.1 s is -1, which becomes 255. Infinity and NaN must give 0.
TEST(ControllerCommandsTest, TenthsRoundToNearestTiesToEven) {
  struct {
    double seconds;
    int byte;
  } cases[] = {{3.0, 30}, {0.05, 0}, {0.25, 2}, {0.75, 8}, {25.5, 255}, {25.6, 0},
               {-0.1, 255}, {std::numeric_limits<double>::infinity(), 0}, {std::nan(""), 0}};
  for (auto c : cases) EXPECT_EQ(TenthsByte(c.seconds), c.byte) << c.seconds;
}

// CurrentDate is the date sent to the controller, while Today only decides whether the summer flag
// is set. The tests move them separately, so keep them apart here.
TDateTimeSettings Page(TCalendarDate date, std::string time) {
  TDateTimeSettings p;
  p.CurrentDate = date;
  p.CurrentTime = std::move(time);
  p.SummerStart = {2026, 3, 29};
  p.WinterStart = {2026, 10, 25};
  p.Today = {2026, 12, 14};
  return p;
}

TEST(ControllerCommandsTest, DateTimeFrameCarriesThePage) {
  TDateTimeSettings p = Page({2026, 12, 31}, "23:59:58");
  p.ApplyDaylightSaving = true;
  std::optional<std::string> data = BuildDateTimeData(p);
  ASSERT_TRUE(data);
  // BCD except the weekday (Thursday = 4); the daylight-saving dates; flag
  // bit 1 only: 14 December is not in the summer period.
  EXPECT_EQ(Hex(*data), "49 58 59 23 31 04 12 26 29 03 25 10 02");

  // CurrentDate stays at 31 December, so the flag can only follow Today. 1 July is in the summer
  // period and sets bit 0, and with daylight saving off bit 1 is clear. Offset 12 is the last of
  // the 13 bytes, where the flags are.
  p.Today = {2026, 7, 1};
  p.ApplyDaylightSaving = false;
  EXPECT_EQ(Hex(BuildDateTimeData(p)->substr(12)), "01");
}

TEST(ControllerCommandsTest, DateTimeFrameRefusesWhatIsNoTime) {
  // Fields need two digits and colons between them, so "1:00:00" and "12-00-00" are refused as
  // well as hours, minutes or seconds out of range.
  const char* times[] = {"24:00:00", "12:60:00", "12:00:60", "1:00:00", "ab:cd:ef", "", "12-00-00"};
  for (const char* t : times) EXPECT_FALSE(BuildDateTimeData(Page({2026, 12, 31}, t))) << t;
  EXPECT_FALSE(BuildDateTimeData(Page({2026, 2, 29}, "00:00:00")));
  EXPECT_FALSE(BuildDateTimeData(Page({2100, 1, 1}, "00:00:00")));  // two digits of year
  EXPECT_FALSE(BuildDateTimeData(Page({1999, 12, 31}, "00:00:00")));
  // Text after the first eight characters is ignored, and 2099 is the last year that two digits
  // can carry.
  EXPECT_TRUE(BuildDateTimeData(Page({2099, 12, 31}, "23:59:59 extra")));
}

TEST(ControllerCommandsTest, SummerPeriodWithinAYearAndAcrossItsTurn) {
  const TCalendarDate jan{2026, 1, 15}, jun{2026, 6, 15};
  // Summer start 1 October, winter start 1 April: summer spans the turn.
  EXPECT_TRUE(InSummerPeriod({2026, 10, 1}, {2026, 4, 1}, jan));
  // 15 June is after the end in April and before the start in October, the gap that a period
  // spanning the new year leaves out.
  EXPECT_FALSE(InSummerPeriod({2026, 10, 1}, {2026, 4, 1}, jun));
  EXPECT_FALSE(InSummerPeriod({2026, 4, 1}, {2026, 10, 1}, jan));
  EXPECT_TRUE(InSummerPeriod({2026, 4, 1}, {2026, 10, 1}, jun));
  // The start day is in, the end day is out.
  EXPECT_TRUE(InSummerPeriod({2026, 4, 1}, {2026, 10, 1}, {2026, 4, 1}));
  EXPECT_FALSE(InSummerPeriod({2026, 4, 1}, {2026, 10, 1}, {2026, 10, 1}));
}

TEST(ControllerCommandsTest, HolidayMonthsAndMasks) {
  // The year 1900 marks a holiday that returns every year, so 25 December counts for 2026, while 1
  // December 2025 belongs to its own year only.
  std::vector<TCalendarDate> holidays = {{1900, 12, 25}, {2026, 12, 26}, {2025, 12, 1},
                                         {2027, 1, 1},   {1900, 1, 31}, {2026, 11, 30}};
  TYearMonth dec{2026, 12};
  // Day d sets bit d - 1, so the 25th and 26th set bits 24 and 25.
  EXPECT_EQ(HolidayDayMask(holidays, dec), (1u << 24) | (1u << 25));
  // The month goes out counted from 0, so December is 0B. The mask follows with its low byte
  // first, which puts bits 24 and 25 in the last byte as 03.
  EXPECT_EQ(Hex(BuildHolidaysData(holidays, dec)), "48 0B 00 00 00 03");
  // Twelve months from the current one, wrapping into the next year.
  TCalendarDate today{2026, 12, 14};
  EXPECT_EQ(HolidayFrameMonth(today, 1), (TYearMonth{2026, 12}));
  EXPECT_EQ(HolidayFrameMonth(today, 2), (TYearMonth{2027, 1}));
  EXPECT_EQ(HolidayFrameMonth(today, 12), (TYearMonth{2027, 11}));
  // 1 January 2027 sets bit 0 and the yearly 31 January sets bit 30, giving 01 in the first mask
  // byte and 40 in the last.
  EXPECT_EQ(Hex(BuildHolidaysData(holidays, HolidayFrameMonth(today, 2))), "48 00 01 00 00 40");
}

TAccessParameterRow AccessParameter(int key) {
  TAccessParameterRow row;
  row.Key = key;
  // Breaks start at the last second of the day, 86399000 ms, which is the largest whole second the
  // builder accepts.
  for (auto& day : row.BreakTimeMs) day.fill((23 * 3600 + 59 * 60 + 59) * 1000);
  return row;
}

TEST(ControllerCommandsTest, AccessParameterDayFromLastZoneToFirst) {
  TAccessParameterRow row = AccessParameter(3);
  row.ZoneActive[7] = {true, false, true, false, true};
  row.BreakTimeMs[7] = {(8 * 3600 + 30 * 60) * 1000, 12 * 3600 * 1000, (17 * 3600 + 45 * 60 + 30) * 1000,
                        (23 * 3600 + 59 * 60 + 59) * 1000};
  std::optional<std::string> data = BuildAccessParameterData(row, 7);
  ASSERT_TRUE(data);
  // Slot (3 - 1) * 8 + 7 = 23; zone 5, TZ45, zone 4, TZ34, ... zone 1.
  EXPECT_EQ(Hex(*data), "53 17 02 59 23 00 45 17 02 00 12 00 30 08 02");
  EXPECT_EQ(Hex(*BuildAccessParameterData(AccessParameter(1), 0)),
            "53 00 00 59 23 00 59 23 00 59 23 00 59 23 00");

  // Keys run from 1 to 8 and days from 0 to 7, which fills slots 0 to 63. Key 9 on day 0 would be
  // slot 64.
  for (int key : {0, 9, 10, -1}) EXPECT_FALSE(BuildAccessParameterData(AccessParameter(key), 0)) << key;
  EXPECT_FALSE(BuildAccessParameterData(AccessParameter(1), 8));
  TAccessParameterRow bad = AccessParameter(1);
  // One second past the last valid break would read as hour 24. It is refused although the zones
  // of this row are inactive.
  bad.BreakTimeMs[0][2] = 24 * 3600 * 1000;
  EXPECT_FALSE(BuildAccessParameterData(bad, 0));
}

THolderRow Holder(int key, int64_t card) {
  THolderRow h;
  h.Key = key;
  h.CardNumber = card;
  return h;
}

TEST(ControllerCommandsTest, HolderFrames) {
  THolderRow h = Holder(0x0105, 1000);
  h.Apb = true;
  h.AccessA[3] = 2;
  h.AccessB[3] = 9;
  // The slot goes low byte first (05 01) but the card high byte first (00 00 03 E8). The last byte
  // packs reader A's access in the high half and reader B's in the low half, so 2 and 9 give 29.
  EXPECT_EQ(Hex(*BuildHolderData(h, 3)), "54 05 01 00 00 03 E8 01 29");
  EXPECT_EQ(Hex(*BuildHolderData(h, 4)), "54 05 01 00 00 03 E8 01 00");
  h.Active = false;
  // An inactive holder keeps the slot, anti-passback flag and access, and only the card number
  // becomes zero.
  EXPECT_EQ(Hex(*BuildHolderData(h, 3)), "54 05 01 00 00 00 00 01 29");
  EXPECT_EQ(Hex(*BuildHolderData(Holder(1, 0xFFFFFFFFLL), 0)), "54 01 00 FF FF FF FF 00 00");
}

TEST(ControllerCommandsTest, HolderCardNumbersAreNeverCut) {
  // A card wider than 32 bits would reach the controller as another card.
  EXPECT_FALSE(BuildHolderData(Holder(1, 0x100000000LL), 0));
  // Cut to 32 bits this number would be 0x3E8, the card 1000 of some other holder.
  EXPECT_FALSE(BuildHolderData(Holder(1, 0x1000003E8LL), 0));
  EXPECT_FALSE(BuildHolderData(Holder(1, -1), 0));
  // An inactive holder's card is not sent, so its width does not matter.
  THolderRow inactive = Holder(1, 0x100000000LL);
  inactive.Active = false;
  EXPECT_TRUE(BuildHolderData(inactive, 0));
  THolderRow ap = Holder(1, 5);
  // Access values share one byte in halves of four bits, so 15 is the largest that fits.
  ap.AccessA[0] = 16;
  EXPECT_FALSE(BuildHolderData(ap, 0));
  EXPECT_FALSE(BuildHolderData(Holder(1999, 5), 0));
  EXPECT_FALSE(BuildHolderData(Holder(1, 5), 16));
}

TEST(ControllerCommandsTest, RequestsAndTimeOuts) {
  struct {
    std::string data;
    const char* hex;
    int timeout;
  } cases[] = {
      {EncodeRequest('c'), "63 05", 400},      {EncodeRequest('v'), "76 05", 400},
      {EncodeRequest('a'), "61 05", 400},      {EncodeRequest('i'), "69 05", 400},
      {EncodeTransactionAck(0x1234), "78 34 12", 400},
      {EncodeMemoryRead(8), "6D 08 00", 400},  {EncodePrepare(), "4C 08 08", 400},
      {EncodeWriteMode('2'), "57 32", 10000},  {EncodeWriteMode('1'), "57 31", 10000},
      {EncodeWriteMode('0'), "57 30", 400},
      {EncodeMemoryWrite({1, {1, 2, 3, 4, 5, 6, 7, 8}}), "4D 01 00 01 02 03 04 05 06 07 08", 400},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Hex(c.data), c.hex);
    // The first byte alone does not decide the wait: write modes '1' and '2' get 10 seconds, but
    // mode '0' gets the usual 400 ms.
    EXPECT_EQ(CommandTimeoutMs(c.data), c.timeout) << c.hex;
  }
}

TEST(ControllerCommandsTest, TransactionRowsFromReplies) {
  THolderRow holder = Holder(5, 3000000000LL);
  holder.FirstName = "Ann";
  holder.LastName = "Lee";
  holder.Groups[0] = 2;
  struct {
    const char* hex;
    int code;
    bool system, alarm;
    const char* reader;
    bool lookedUp;
  } cases[] = {
      {"58 58 59 23 31 12 26 00 05 00", 0, false, false, "", true},
      {"58 58 59 23 31 12 26 50 05 00", 16, true, false, "A", false},
      {"58 58 59 23 31 12 26 61 05 00", 33, false, true, "A", false},
      {"58 58 59 23 31 12 26 82 05 00", 2, false, false, "B", false},  // unknown card
      {"58 58 59 23 31 12 26 01 05 00", 1, false, false, "", false},   // push button
      {"58 58 59 23 31 12 26 C4 05 00", 4, false, false, "A", true},   // A wins over B
  };
  for (const auto& c : cases) {
    // The eighth byte holds the event: bit 6 is reader A, bit 7 reader B, and the low six bits are
    // the code. 61 is therefore reader A with code 33.
    std::optional<TTransactionRecord> r = DecodeTransactionReply(Bytes(c.hex));
    ASSERT_TRUE(r) << c.hex;
    EXPECT_EQ(r->Slot, 5);
    EXPECT_EQ(IsCardEvent(*r), c.lookedUp) << c.hex;
    // The reply does not name its controller, so the device number 7 has to come from the caller.
    TTransactionRow t = TransactionFromReply(*r, 7, holder);
    EXPECT_EQ(t.Datestamp, (TDateStamp{{2026, 12, 31}, 23, 59, 58})) << c.hex;
    EXPECT_EQ(t.TxnCode, c.code) << c.hex;
    EXPECT_EQ(t.System, c.system) << c.hex;
    EXPECT_EQ(t.Alarm, c.alarm) << c.hex;
    EXPECT_EQ(t.Reader, c.reader) << c.hex;
    EXPECT_EQ(t.DeviceID, 7);
    // The holder is passed in every case, yet its name is copied only for card events, so a push
    // button is not booked to a person.
    EXPECT_EQ(t.FirstName, c.lookedUp ? "Ann" : "") << c.hex;
    EXPECT_EQ(t.CardNumber.has_value(), c.lookedUp) << c.hex;
  }
  // A card event whose holder is not found still gives a row, with "Unknown" as first name and no
  // card number.
  TTransactionRow unknown = TransactionFromReply(*DecodeTransactionReply(Bytes("58 00 00 00 01 01 26 00 09 00")), 0, std::nullopt);
  EXPECT_EQ(unknown.FirstName, "Unknown");
  EXPECT_FALSE(unknown.CardNumber);
  EXPECT_EQ(unknown.LastName, "");
}

TEST(ControllerCommandsTest, ClockAndVersionTexts) {
  EXPECT_EQ(ClockTimeText({2026, 1, 1, 9, 5, 0, 4}), "09:05:00");
  TControllerRow row;
  StoreVersionReply(*DecodeVersionReply(Bytes("56 31 32 33 00 80")), row);
  EXPECT_EQ(row.Version, "1.23");
  // The size arrives low byte first, so 00 80 is 0x8000. That is one more than a signed 16-bit
  // value can hold.
  EXPECT_EQ(row.Memory, 32768);
}

}  // namespace
