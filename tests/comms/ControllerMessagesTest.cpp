// Decoding what the controllers send, and each layout read back as it was
// written.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "comms/ControllerMessages.h"
#include "tests/support/ByteText.h"

namespace {

// Checks the functions that pack and unpack the data part of controller messages, without any
// envelope around it. Literal hex fixes the byte positions, because a round trip alone would still
// pass if encoder and decoder moved a field in the same way. The round trips then cover whole
// structs and the largest slots, months and blocks, followed by the next value, which the decoder
// must refuse. A decoder reports refusal with an empty optional, so callers have to test the
// result before reading it.
TEST(ControllerMessagesTest, BcdAndWeekdays) {
  EXPECT_EQ(ByteToBcd(59), 0x59);
  EXPECT_EQ(ByteToBcd(0), 0x00);
  EXPECT_EQ(BcdToByte(0x26), 26);
  EXPECT_TRUE(IsBcd(0x99));
  EXPECT_FALSE(IsBcd(0x1A));
  EXPECT_FALSE(IsBcd(0xA1));
  EXPECT_EQ(DayOfWeek(2026, 12, 31), 4);  // Thursday
  EXPECT_EQ(DayOfWeek(2000, 1, 1), 6);
  EXPECT_EQ(DayOfWeek(2024, 2, 29), 4);
  EXPECT_TRUE(IsValidDate(2024, 2, 29));
  EXPECT_FALSE(IsValidDate(2026, 2, 29));
  EXPECT_FALSE(IsValidDate(2026, 4, 31));
  EXPECT_FALSE(IsValidDate(2026, 13, 1));
}

TEST(ControllerMessagesTest, DateTimeCommandCarriesThePageDate) {
  TDateTimeCommand dt;
  dt.Clock = {2026, 12, 31, 23, 59, 58, DayOfWeek(2026, 12, 31)};
  // The command byte is skipped, leaving second, minute, hour, day, weekday, month and year. The
  // weekday sits between day and month, and the year keeps two digits.
  EXPECT_EQ(Hex(EncodeDateTimeCommand(dt).substr(1, 7)), "58 59 23 31 04 12 26");
  // An empty optional never equals a value, so this line fails on a refused decode as well as on a
  // wrong field.
  EXPECT_EQ(DecodeDateTimeCommand(EncodeDateTimeCommand(dt)), dt);
}

TEST(ControllerMessagesTest, RepliesDecodeToTheirValues) {
  std::optional<TVersionReply> v = DecodeVersionReply(Bytes("56 31 32 33 00 80"));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->VersionText(), "1.23");
  EXPECT_EQ(v->MemorySize, 32768);

  std::optional<TTransactionRecord> x = DecodeTransactionReply(Bytes("58 58 59 23 31 12 26 00 05 00"));
  ASSERT_TRUE(x);
  // The record lists the year first, while the bytes arrive with the seconds first and the year
  // last.
  EXPECT_EQ(*x, (TTransactionRecord{2026, 12, 31, 23, 59, 58, 0, 5}));
  EXPECT_FALSE(x->System());
  EXPECT_FALSE(x->Alarm());
  // With neither reader bit set, Reader gives the number 0, not the character '0'.
  EXPECT_EQ(x->Reader(), 0);

  // 50 is 40 for reader A plus 10, and code 16 counts as a system event.
  x = DecodeTransactionReply(Bytes("58 00 00 00 01 01 26 50 00 00"));
  ASSERT_TRUE(x);
  EXPECT_TRUE(x->System());
  EXPECT_EQ(x->Code(), 16);
  EXPECT_EQ(x->Reader(), 'A');
  // 61 is 40 for reader A plus 21, and code 33 counts as an alarm.
  x = DecodeTransactionReply(Bytes("58 00 00 00 01 01 26 61 00 00"));
  ASSERT_TRUE(x);
  EXPECT_TRUE(x->Alarm());
  EXPECT_EQ(x->Code(), 33);
  EXPECT_EQ(x->Reader(), 'A');
  x = DecodeTransactionReply(Bytes("58 00 00 00 01 01 26 C0 00 00"));
  EXPECT_EQ(x->Reader(), 'A');  // bit 6 wins over bit 7
  x = DecodeTransactionReply(Bytes("58 00 00 00 01 01 26 80 00 00"));
  EXPECT_EQ(x->Reader(), 'B');

  std::optional<TControllerClock> clock = DecodeClockReply(Bytes("49 00 05 09 13 00 12 26"));
  ASSERT_TRUE(clock);
  // The byte between day and month is the weekday, counted from Sunday as 0, and 13 December 2026
  // is a Sunday.
  EXPECT_EQ(*clock, (TControllerClock{2026, 12, 13, 9, 5, 0, 0}));

  std::optional<TControllerConfig> config = DecodeConfig(
      Bytes("43 00 00 1E 0A 00 1E 1E 0A 00 1E 1C 00 00 05 21"));
  ASSERT_TRUE(config);
  // Door times stay in tenths at this level, and only storing them in a row turns 30 into 3.0
  // seconds.
  EXPECT_EQ(config->DoorAStrikeTenths, 30);
  EXPECT_EQ(config->DoorStates, 0x21);  // door A locked, door B unlocked

  std::optional<TTransactionCounters> counters = DecodeCountersReply(Bytes("41 0A 01 03 00"));
  ASSERT_TRUE(counters);
  // Both counters come low byte first, so 0A 01 is 0x010A, or 266.
  EXPECT_EQ(*counters, (TTransactionCounters{266, 3}));

  // The reply holds eight bytes and no block number, so the reader has to remember which address
  // it asked for.
  std::optional<TMemoryBlock> block = DecodeMemoryReply(Bytes("4D 01 02 03 04 05 06 07 FF"));
  ASSERT_TRUE(block);
  EXPECT_EQ((*block)[7], 0xFF);
}

TEST(ControllerMessagesTest, ImpossibleDatesAndTimesAreRefused) {
  const char* clocks[] = {
      "49 5A 00 00 01 00 01 26",  // 5 x 10 + 10 = 60 seconds
      "49 00 00 1E 01 00 01 26",  // 1 x 10 + 14 = hour 24
      "49 00 00 00 01 00 1A 26",  // 1 x 10 + 10 = month 20
      "49 60 00 00 01 00 01 26",  // 60 seconds
      "49 00 00 24 01 00 01 26",  // hour 24
      "49 00 00 00 31 00 04 26",  // 31 April
      "49 00 00 00 29 00 02 26",  // 29 February 2026
      "49 00 00 00 01 00 13 26",  // month 13
      "49 00 00 00 00 00 01 26",  // day 0
  };
  for (const char* hex : clocks) EXPECT_FALSE(DecodeClockReply(Bytes(hex))) << hex;
  // That day was a Thursday, weekday 4, but the reply says 0 and is still accepted: the weekday is
  // not checked against the date.
  EXPECT_TRUE(DecodeClockReply(Bytes("49 00 00 00 29 00 02 24")));
  // A digit above 9 is not refused by itself: only the value it makes.
  std::optional<TControllerClock> odd = DecodeClockReply(Bytes("49 0A 0F 1A 1F 00 0A 26"));
  ASSERT_TRUE(odd);
  // Each byte counts as ten times its high half plus its low half: 1F gives 25 for the day and 1A
  // gives 20 for the hour.
  EXPECT_EQ(*odd, (TControllerClock{2026, 10, 25, 20, 15, 10, 0}));
  std::optional<TTransactionRecord> oddTxn = DecodeTransactionReply(Bytes("58 0A 00 00 01 01 F0 00 00 00"));
  ASSERT_TRUE(oddTxn);
  EXPECT_EQ(oddTxn->Second, 10);
  // The year has no upper limit of 99: F0 is 15 x 10 + 0 = 150, added to 2000.
  EXPECT_EQ(oddTxn->Year, 2150);
  // 1F in the month place makes 25 and is refused, although the same byte passes as a day in the
  // clock above.
  EXPECT_FALSE(DecodeTransactionReply(Bytes("58 00 00 00 01 1F 26 00 00 00")));
  EXPECT_FALSE(DecodeTransactionReply(Bytes("58 00 00 00 00 01 26 00 00 00")));
}

// The version is stored as text: every byte it carries arrives in the text,
// and a NUL, which the stored text would end at, refuses the reply.
TEST(ControllerMessagesTest, VersionBytesArriveWholeOrTheReplyIsRefused) {
  struct TCase {
    const char* hex;
    // An empty text means that the reply must be refused.
    std::optional<std::string> text;
  };
  const TCase cases[] = {
      {"56 31 32 33 00 80", std::string("1.23")},
      {"56 39 FF E9 00 00", std::string("9.\xFF\xE9")},
      {"56 01 20 7F 00 80", std::string("\x01. \x7F")},
      {"56 00 32 33 00 80", std::nullopt},
      {"56 31 00 33 00 80", std::nullopt},
      {"56 31 32 00 00 80", std::nullopt},
      {"56 00 00 00 00 00", std::nullopt},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.hex);
    std::optional<TVersionReply> v = DecodeVersionReply(Bytes(c.hex));
    // Both sides must agree on presence first, since the text of a refused case cannot be read
    // below.
    ASSERT_EQ(v.has_value(), c.text.has_value());
    if (!v) continue;
    EXPECT_EQ(v->VersionText(), *c.text);
    // Three version bytes and the point make four characters. Control bytes and bytes above 7F
    // count like any others.
    EXPECT_EQ(v->VersionText().size(), 4u);
  }
}

// A reply cut short must not be read past its end, or the handler would
// take bytes left over from an earlier frame.
TEST(ControllerMessagesTest, ShortDataDecodesToNothing) {
  using TCheck = std::function<bool(std::string_view)>;
  // The decoders return different types, so each is wrapped to answer only whether it accepted the
  // data. That lets one loop run them all.
  struct TCase {
    const char* name;
    std::string whole;
    TCheck decodes;
  };
  const TCase cases[] = {
      {"config", EncodeConfig({}), [](auto d) { return DecodeConfig(d).has_value(); }},
      {"date and time", EncodeDateTimeCommand({}),
       [](auto d) { return DecodeDateTimeCommand(d).has_value(); }},
      {"clock", EncodeClockReply({}), [](auto d) { return DecodeClockReply(d).has_value(); }},
      {"holidays", EncodeHolidays({}), [](auto d) { return DecodeHolidays(d).has_value(); }},
      {"access day", EncodeAccessParameterDay({}),
       [](auto d) { return DecodeAccessParameterDay(d).has_value(); }},
      {"holder", EncodeHolder({}), [](auto d) { return DecodeHolder(d).has_value(); }},
      {"memory write", EncodeMemoryWrite({}), [](auto d) { return DecodeMemoryWrite(d).has_value(); }},
      {"memory reply", EncodeMemoryReply({}), [](auto d) { return DecodeMemoryReply(d).has_value(); }},
      {"version", EncodeVersionReply({}), [](auto d) { return DecodeVersionReply(d).has_value(); }},
      {"counters", EncodeCountersReply({}), [](auto d) { return DecodeCountersReply(d).has_value(); }},
      {"transaction", EncodeTransactionReply({}),
       [](auto d) { return DecodeTransactionReply(d).has_value(); }},
      {"word argument", EncodeMemoryRead(8), [](auto d) { return DecodeWordArgument(d).has_value(); }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole message has to decode first, or the shorter pieces might be refused for some other
    // reason. It also requires default-built structs to hold valid values, dates included.
    EXPECT_TRUE(c.decodes(c.whole));
    // Lengths run from empty to one byte short, so a decoder that checks only its first fields is
    // caught.
    for (size_t n = 0; n < c.whole.size(); ++n) EXPECT_FALSE(c.decodes(c.whole.substr(0, n))) << n;
  }
}

TEST(ControllerMessagesTest, LayoutsReadBackAsWritten) {
  TControllerConfig config;
  uint8_t* bytes = &config.ReaderAApbTime;
  // The values run from 11 to FF and are all different, so two swapped fields cannot go unnoticed.
  for (int i = 0; i < 15; ++i) bytes[i] = static_cast<uint8_t>(0x11 * (i + 1));
  // The loop above counts on exactly 15 one-byte fields. Adding a field stops the build here until
  // the count is changed too.
  static_assert(sizeof(TControllerConfig) == 15);
  EXPECT_EQ(DecodeConfig(EncodeConfig(config)), config);

  TAccessParameterDay day;
  // Slot 63 is the last one, (8 - 1) * 8 + 7.
  day.Slot = 63;
  day.ZoneActive = {false, true, true, false, true};
  day.Breaks = {{{0, 0}, {9, 15}, {13, 30}, {23, 59}}};
  EXPECT_EQ(DecodeAccessParameterDay(EncodeAccessParameterDay(day)), day);
  day.Slot = 64;
  EXPECT_FALSE(DecodeAccessParameterDay(EncodeAccessParameterDay(day)));

  // The card has its top bit set, which a signed 32-bit step would turn negative. Access 15 beside
  // 0 shows any swap of the two halves.
  THolderRecord holder{1998, 0xDEADBEEF, false, 15, 0};
  EXPECT_EQ(DecodeHolder(EncodeHolder(holder)), holder);
  holder.Slot = 1999;
  EXPECT_FALSE(DecodeHolder(EncodeHolder(holder)));

  // 31 set bits stand for the days 1 to 31, and months run from 0 to 11.
  THolidayMonth month{6, 0x7FFFFFFF};
  EXPECT_EQ(DecodeHolidays(EncodeHolidays(month)), month);
  month.MonthIndex = 12;
  EXPECT_FALSE(DecodeHolidays(EncodeHolidays(month)));

  // A block is eight bytes, so block 4095 ends at byte 32767 and block 4096 would start beyond 32
  // KB.
  TMemoryWrite write{4095, {9, 8, 7, 6, 5, 4, 3, 2}};
  std::optional<TMemoryWrite> back = DecodeMemoryWrite(EncodeMemoryWrite(write));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Block, 4095);
  EXPECT_EQ(back->Bytes, write.Bytes);
  write.Block = 4096;
  EXPECT_FALSE(DecodeMemoryWrite(EncodeMemoryWrite(write)));

  // A5 sets bits in both halves of the event byte, so the round trip has to keep the reader bit
  // and the code together.
  TTransactionRecord txn{2099, 2, 28, 0, 0, 1, 0xA5, 1998};
  EXPECT_EQ(DecodeTransactionReply(EncodeTransactionReply(txn)), txn);

  EXPECT_TRUE(IsRequest(EncodeRequest('v'), 'v'));
  EXPECT_FALSE(IsRequest(EncodeRequest('v'), 'c'));
  // The command letter is not enough: the second byte of a request has to be 05.
  EXPECT_FALSE(IsRequest(Bytes("76 06"), 'v'));
  EXPECT_TRUE(IsPrepare(Bytes("4C 08 08")));
  EXPECT_FALSE(IsPrepare(Bytes("4C 08 09")));
}

}  // namespace
