/*
 * Converts stored field images from one data type to another and works out which operand types an
 * expression operator accepts and what it yields. ConvertValue rewrites a buffer in place: it
 * copies the source bytes, clears the buffer and lets BuildImage write the new image through
 * TImageWriter. A pair without a rule or a value that does not convert gives false and the target
 * type's zero value, which AssignConvertedValue turns into NULL. ConvertConstantValue is a
 * separate path with a narrower set of pairs. In the type rules a result of 0 means no rule, and
 * validity checks are built on that.
 */
#include "db/expr/ExprConvert.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include "db/base/EngineUtils.h"
#include "db/base/NumberConversions.h"
#include "db/expr/ExprValue.h"
#include "db/expr/ExpressionLiterals.h"

namespace T = DataType;

namespace {

// As a double, so that a day number times this is not computed in 32-bit integers: day 693594
// becomes about 5.99e13, which a double still holds exactly.
constexpr double kMsPerDayF = double(kMsPerDay);
// The zero value of a timestamp: midnight of day 693594 (30 December 1899).
constexpr double kZeroTimeStamp = double(kDateDelta) * kMsPerDayF;

// ConvertValue leaves the buffer of a type not listed here untouched, so a new type needs an entry
// here as well as a case in BuildImage.
bool IsKnownType(uint8_t Type) {
  switch (Type) {
    case T::String: case T::Date: case T::Blob: case T::Boolean: case T::SmallInt:
    case T::Integer: case T::Float: case T::Bcd: case T::Bytes: case T::Time:
    case T::TimeStamp: case T::Word: case T::LargeInt: case kInternalBytesType:
      return true;
    default:
      return false;
  }
}

bool IsBytesType(uint8_t Type) { return Type == T::Bytes || Type == kInternalBytesType; }

// A decimal integer with an optional sign, blanks around it allowed.
std::optional<int64_t> ParseIntegerText(std::string_view Text, int64_t Low, int64_t High) {
  while (!Text.empty() && Text.front() == ' ') Text.remove_prefix(1);
  while (!Text.empty() && Text.back() == ' ') Text.remove_suffix(1);
  // std::from_chars accepts a minus sign but no plus sign, so the plus is taken off by hand.
  if (!Text.empty() && Text.front() == '+') Text.remove_prefix(1);
  if (Text.empty() || Text.front() == '+') return std::nullopt;
  int64_t v = 0;
  auto res = std::from_chars(Text.data(), Text.data() + Text.size(), v);
  // Parsing stops at the first character that is not a digit, so the end pointer must be checked
  // too: "12a" would otherwise pass as 12. A value beyond 64 bits is reported through ec.
  if (res.ec != std::errc() || res.ptr != Text.data() + Text.size()) return std::nullopt;
  if (v < Low || v > High) return std::nullopt;
  return v;
}

// Turns a count of 1/10,000 into text without trailing zeros: 120500 splits into 12 and 500, the
// fraction is padded to "0500" and trimmed to "05", giving "12.05". A whole amount gets no decimal
// point.
std::string CurrencyText(TCurrency Value) {
  // Held in 128 bits because the lowest 64-bit count has no positive counterpart in 64 bits and
  // could not be negated there.
  __int128 v = Value;
  bool negative = v < 0;
  if (negative) v = -v;
  std::string whole = std::to_string(int64_t(v / 10000));
  std::string frac = std::to_string(int64_t(v % 10000));
  // The leading zeros are part of the value: without them 500 ten-thousandths would read as .5
  // instead of .05.
  frac.insert(0, 4 - frac.size(), '0');
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  std::string text = (negative ? "-" : "") + whole;
  if (!frac.empty()) text += "." + frac;
  return text;
}

// Builds the destination image in a zeroed buffer.
class TImageWriter {
 public:
  // Keeps a reference to the buffer, so growth in the Put methods reaches the caller's vector. The
  // source bytes must therefore live elsewhere. A DstSize of 0 means that text and raw bytes have
  // no length limit.
  TImageWriter(std::vector<uint8_t>& Buffer, uint32_t DstSize) : buf_(Buffer), dstSize_(DstSize) {}

  // Grows the buffer when the image would not fit but never shrinks it, so the bytes after the
  // image stay zero.
  template <typename V>
  void Put(V v) {
    if (buf_.size() < sizeof v) buf_.resize(sizeof v);
    WriteImage(buf_.data(), v);
  }
  // Integers keep the low bits the destination holds.
  void PutInteger(uint8_t DstType, int64_t v) {
    // The casts go through unsigned types so that excess high bits are simply dropped: 40000
    // written as a SmallInt becomes -25536. Types that are not integers write nothing.
    switch (DstType) {
      case T::SmallInt: Put(int16_t(uint16_t(uint64_t(v)))); break;
      case T::Word: Put(uint16_t(uint64_t(v))); break;
      case T::Integer: Put(int32_t(uint32_t(uint64_t(v)))); break;
      case T::LargeInt: Put(v); break;
    }
  }
  void PutText(std::string_view Text) {
    // DstSize counts the terminator, so a 5-byte string field keeps 4 characters: "12345" is
    // stored as "1234" and a zero byte.
    if (dstSize_ > 0 && Text.size() > dstSize_ - 1) Text = Text.substr(0, dstSize_ - 1);
    if (buf_.size() < Text.size() + 1) buf_.resize(Text.size() + 1);
    std::copy(Text.begin(), Text.end(), buf_.begin());
    buf_[Text.size()] = 0;
  }
  void PutBcd(uint8_t Scale, TCurrency v) {
    if (buf_.size() < kBcdSize) buf_.resize(kBcdSize);
    CurrencyToBcd(Scale, buf_.data(), v);
  }
  // The first min(DstSize, SrcSize) source bytes, unchanged.
  void PutRaw(const std::vector<uint8_t>& Source, uint32_t SrcSize, bool Terminate) {
    // Bounded by the vector as well as by SrcSize, since the declared size may exceed the bytes
    // present.
    size_t n = std::min<size_t>(SrcSize, Source.size());
    if (dstSize_ > 0) n = std::min<size_t>(n, dstSize_);
    if (buf_.size() < n + 1) buf_.resize(n + 1);
    std::copy(Source.begin(), Source.begin() + n, buf_.begin());
    if (Terminate) {
      // When the copy fills the whole destination, the terminator replaces the last byte: 6 source
      // bytes into a 4-byte string leave 3 characters and a zero. A shorter copy gets its
      // terminator just after the data.
      if (dstSize_ > 0 && n >= dstSize_) n = dstSize_ - 1;
      buf_[n] = 0;
    }
  }

 private:
  std::vector<uint8_t>& buf_;
  uint32_t dstSize_;
};

// The day numbers of years 1 to 9999.
constexpr int32_t kLastCalendarDay = kDateDelta + int32_t(kMaxDateValue);
bool IsDayNumberInRange(int64_t day) { return day >= 1 && day <= kLastCalendarDay; }

// Dates and timestamps have a zero value that is not all zero bytes, hence the two special cases.
// The buffer is not grown here, so it must already have room for 4 or 8 bytes.
void WriteZeroValue(uint8_t DstType, std::vector<uint8_t>& Buffer) {
  std::fill(Buffer.begin(), Buffer.end(), 0);
  if (DstType == T::Date) WriteImage(Buffer.data(), int32_t(kDateDelta));
  if (DstType == T::TimeStamp) WriteImage(Buffer.data(), kZeroTimeStamp);
}

// A float as a currency count, rounded to whole 1/10,000 (halves to even).
// The float is taken at the 15 digits it shows, so that 1.00005 is the
// half it reads as and not the binary fraction just above it.
std::optional<TCurrency> FloatToCurrency(double v) {
  // The count is the value times 10,000 in 64 bits, so magnitudes from about 9.22e14 upwards
  // cannot be held. NaN and infinities are refused as well.
  if (!std::isfinite(v) || std::fabs(v) >= 9.2233720368547758e14) return std::nullopt;
  try {
    return ParseCurrencyLiteral(FormatFloatLiteral(v));
  } catch (const EConvertError&) {
    return std::nullopt;
  }
}

// Scales to 1/10,000 with an overflow check: 922337203685477 is the largest whole number that
// still fits, and one more gives nullopt.
std::optional<TCurrency> IntegerToCurrency(int64_t v) {
  TCurrency c;
  if (__builtin_mul_overflow(v, int64_t(10000), &c)) return std::nullopt;
  return c;
}

// A float truncated toward zero; nullopt outside the 64-bit range.
std::optional<int64_t> TruncateFloat(double v) {
  // Written as a negated range test so that NaN, which fails both comparisons, is refused too.
  // Casting a double outside the range to int64_t would be undefined behaviour.
  if (!(v > -9.2233720368547758e18 && v < 9.2233720368547758e18)) return std::nullopt;
  return int64_t(v);
}

// Widens by the signedness of the type: two bytes of FF read as 65535 for a Word but as -1 for a
// SmallInt. Any other type reads as 0, so callers must check the type first.
int64_t ReadInteger(uint8_t Type, const uint8_t* Image) {
  switch (Type) {
    case T::SmallInt: return ReadImage<int16_t>(Image);
    case T::Word: return ReadImage<uint16_t>(Image);
    case T::Integer: return ReadImage<int32_t>(Image);
    case T::LargeInt: return ReadImage<int64_t>(Image);
  }
  return 0;
}

// Rounds a timestamp to whole milliseconds and splits it into day number and
// milliseconds of the day.
bool SplitTimeStamp(double Ts, int64_t& Day, int64_t& Ms) {
  // Rounding comes before the split so that it can carry into the day: 86399999.6 becomes day 1
  // with 0 ms, not day 0 with a full day of milliseconds.
  double r = std::nearbyint(Ts);
  if (!std::isfinite(r) || std::fabs(r) > 9.0e18) return false;
  int64_t whole = int64_t(r);
  Day = whole / kMsPerDay;
  Ms = whole % kMsPerDay;
  // C++ division truncates toward zero, so a negative value needs a step back to keep Ms within
  // the day: -1 gives day 0 and -1 ms at first, then day -1 and 86399999 ms.
  if (Ms < 0) {
    Ms += kMsPerDay;
    --Day;
  }
  return true;
}

// The conversion proper; false when the pair has no rule or the value does
// not convert. EConvertError from the literal routines counts as false.
bool BuildImage(uint8_t SrcType, uint32_t SrcSize, const std::vector<uint8_t>& Src,
                uint8_t DstType, uint32_t DstSize, uint8_t DstScale, TImageWriter& Out) {
  const uint8_t* image = Src.data();
  if (DstType == T::Blob) return false;
  // Any other type goes into a byte field as its stored image, without formatting. This test
  // stands before the switch so that the source cases need not handle byte targets.
  if (IsBytesType(DstType) && !IsBytesType(SrcType)) {
    Out.PutRaw(Src, SrcSize, false);
    return true;
  }
  switch (SrcType) {
    case T::String: {
      size_t n = std::min<size_t>(SrcSize, Src.size());
      std::string_view text(reinterpret_cast<const char*>(image), n);
      // Text ends at the first zero byte. Without one, find returns npos and substr keeps
      // everything.
      text = text.substr(0, text.find('\0'));
      switch (DstType) {
        case T::Date: Out.Put(DateTimeToDayNumber(ParseDateLiteral(text))); return true;
        case T::Time: Out.Put(DateTimeToTimeMs(ParseTimeLiteral(text))); return true;
        case T::TimeStamp: Out.Put(DateTimeToTimeStampMs(ParseTimeStampLiteral(text))); return true;
        case T::Boolean: Out.Put(uint16_t(ParseBooleanLiteral(text) ? 1 : 0)); return true;
        case T::SmallInt:
        case T::Word:
        case T::Integer: {
          // The three smaller types share the 32-bit range check, and PutInteger then keeps the
          // low bits: "70000" into a Word gives 4464, while "3000000000" does not convert at all.
          auto v = ParseIntegerText(text, INT32_MIN, INT32_MAX);
          if (!v) return false;
          Out.PutInteger(DstType, *v);
          return true;
        }
        case T::LargeInt: {
          auto v = ParseIntegerText(text, INT64_MIN, INT64_MAX);
          if (!v) return false;
          Out.PutInteger(DstType, *v);
          return true;
        }
        case T::Float: Out.Put(ParseFloatLiteral(text)); return true;
        // The same '.' as every other literal, whatever the machine's locale.
        case T::Bcd: Out.PutBcd(DstScale, ParseCurrencyLiteral(text)); return true;
      }
      return false;
    }
    case T::Date: {
      int32_t day = ReadImage<int32_t>(image);
      // A stored day outside the calendar (a damaged file) converts to
      // nothing: the caller's value becomes NULL.
      if (!IsDayNumberInRange(day) && (DstType == T::String || DstType == T::TimeStamp)) return false;
      if (DstType == T::String) {
        Out.PutText(FormatDateLiteral(DayNumberToDateTime(day)));
        return true;
      }
      if (DstType == T::TimeStamp) {
        // The timestamp is midnight of that day, counted in milliseconds on the same day numbering
        // as the date.
        Out.Put(double(day) * kMsPerDayF);
        return true;
      }
      return false;
    }
    case T::Boolean: {
      // Any nonzero stored value counts as true, so the result is 1 or "true" text whatever the
      // image held.
      bool v = ReadImage<uint16_t>(image) != 0;
      if (DstType == T::String) Out.PutText(FormatBooleanLiteral(v));
      else if (IsIntegerType(DstType)) Out.PutInteger(DstType, v ? 1 : 0);
      else if (DstType == T::Bcd) Out.PutBcd(DstScale, v ? 10000 : 0);
      else return false;
      return true;
    }
    case T::SmallInt:
    case T::Integer:
    case T::Word:
    case T::LargeInt: {
      int64_t v = ReadInteger(SrcType, image);
      if (DstType == T::String) Out.PutText(std::to_string(v));
      // Every integer type turns into a boolean the same way.
      else if (DstType == T::Boolean) Out.Put(uint16_t(v != 0 ? 1 : 0));
      else if (IsIntegerType(DstType)) Out.PutInteger(DstType, v);
      else if (DstType == T::Float) Out.Put(double(v));
      else if (DstType == T::Bcd) {
        // A LargeInt can exceed the currency range once scaled, in which case the conversion fails
        // rather than wraps.
        auto c = IntegerToCurrency(v);
        if (!c) return false;
        Out.PutBcd(DstScale, *c);
      } else return false;
      return true;
    }
    case T::Float: {
      double v = ReadImage<double>(image);
      if (DstType == T::String) {
        Out.PutText(FormatFloatLiteral(v));
        return true;
      }
      // Fractions are cut, not rounded: 2.9 gives 2 and -2.9 gives -2. There is no rule from float
      // to boolean, in line with IsCastAllowed, although integers and BCD values have one.
      if (IsIntegerType(DstType)) {
        auto t = TruncateFloat(v);
        if (!t) return false;
        Out.PutInteger(DstType, *t);
        return true;
      }
      if (DstType == T::Bcd) {
        auto c = FloatToCurrency(v);
        if (!c) return false;
        Out.PutBcd(DstScale, *c);
        return true;
      }
      return false;
    }
    case T::Bcd: {
      // Each BCD conversion goes through the currency count, so a value TryBcdToCurrency cannot
      // deliver fails for every target handled in this case.
      auto c = TryBcdToCurrency(image);
      if (!c) return false;
      if (DstType == T::String) Out.PutText(CurrencyText(*c));
      else if (DstType == T::Boolean) Out.Put(uint16_t(*c != 0 ? 1 : 0));
      else if (IsIntegerType(DstType)) Out.PutInteger(DstType, *c / 10000);
      else if (DstType == T::Float) Out.Put(double(*c) / 10000.0);
      else if (DstType == T::Bcd) Out.PutBcd(DstScale, *c);
      else return false;
      return true;
    }
    case T::Bytes:
    case kInternalBytesType:
      // Bytes are not interpreted for any target type: they are copied as they stand, and only a
      // string target gets a terminator.
      Out.PutRaw(Src, SrcSize, DstType == T::String);
      return true;
    case T::Time: {
      int32_t ms = ReadImage<int32_t>(image);
      if ((ms < 0 || ms >= kMsPerDay) && (DstType == T::String || DstType == T::TimeStamp)) return false;
      if (DstType == T::String) {
        Out.PutText(FormatTimeLiteral(true, TimeMsToDateTime(ms)));
        return true;
      }
      if (DstType == T::TimeStamp) {
        // A time has no date of its own, so it is placed on the zero day of timestamps.
        Out.Put(kZeroTimeStamp + double(ms));
        return true;
      }
      return false;
    }
    case T::TimeStamp: {
      double ts = ReadImage<double>(image);
      if (DstType == T::String) {
        Out.PutText(FormatTimeStampLiteral(true, TimeStampMsToDateTime(ts)));
        return true;
      }
      int64_t day, ms;
      if (DstType != T::Date && DstType != T::Time) return false;
      // The day must lie in the calendar even when only the time is wanted. The check also
      // guarantees that the day fits the 32-bit image written below.
      if (!SplitTimeStamp(ts, day, ms) || day < 1 || day > kLastCalendarDay) return false;
      if (DstType == T::Date) Out.Put(int32_t(day));
      else Out.Put(int32_t(ms));
      return true;
    }
  }
  return false;
}

}  // namespace

uint16_t NormalizeBoolean(uint16_t Value) { return Value == 0 ? 0 : 1; }

bool IsIntegerType(uint8_t Type) {
  return Type == T::SmallInt || Type == T::Integer || Type == T::Word || Type == T::LargeInt;
}

bool IsNumericType(uint8_t Type) { return IsIntegerType(Type) || Type == T::Float || Type == T::Bcd; }

// A memo BLOB counts as text. The leading :: is needed because the parameter SubType hides the
// namespace of the same name.
bool IsTextType(uint8_t Type, uint8_t SubType) {
  return Type == T::String || (Type == T::Blob && SubType == ::SubType::Memo);
}

// 0 means that the type alone does not settle the size, as with strings, bytes and BLOBs.
uint32_t FixedImageSize(uint8_t Type) {
  switch (Type) {
    case T::Date: case T::Integer: case T::Time: return 4;
    case T::Float: case T::TimeStamp: case T::LargeInt: return 8;
    case T::Boolean: case T::SmallInt: case T::Word: return 2;
    case T::Bcd: return kBcdSize;
  }
  return 0;
}

bool ConvertValue(uint8_t SrcType, uint32_t SrcSize, uint8_t SrcScale, uint8_t DstType,
                  uint32_t DstSize, uint8_t DstScale, std::vector<uint8_t>& Buffer) {
  (void)SrcScale;
  // Covers both declared sizes and the fixed image of the source, so BuildImage can read a whole
  // source image even if the caller passed a shorter buffer. The added bytes are zero.
  size_t need = std::max<size_t>({size_t(SrcSize), size_t(DstSize), size_t(kBcdSize) + 1,
                                  FixedImageSize(SrcType)});
  if (Buffer.size() < need) Buffer.resize(need, 0);

  if (SrcType == DstType) {
    if (SrcType == T::String || IsBytesType(SrcType)) {
      // The type stays the same, so only the length is adapted: bytes beyond the smaller size are
      // cleared, and a DstSize of 0 keeps the full source length.
      size_t keep = DstSize > 0 ? std::min(SrcSize, DstSize) : SrcSize;
      std::fill(Buffer.begin() + keep, Buffer.end(), 0);
      // Only a string that fills the destination can lack a terminator. "ABCDE" cut to 4 bytes has
      // no zero byte, so its last kept byte is replaced and "ABC" remains. A zero byte already
      // inside the kept part leaves the text alone.
      if (SrcType == T::String && DstSize > 0 && keep == DstSize) {
        auto end = Buffer.begin() + keep;
        if (std::find(Buffer.begin(), end, 0) == end) Buffer[keep - 1] = 0;
      }
    }
    return true;
  }
  // These sources have no image to convert: the buffer stays as it is and the call counts as a
  // success.
  if (SrcType == T::Blob || SrcType == T::Invalid || !IsKnownType(SrcType)) return true;

  // The result is written into the same buffer, so the source must be copied before the buffer is
  // cleared.
  std::vector<uint8_t> source(Buffer.begin(), Buffer.end());
  std::fill(Buffer.begin(), Buffer.end(), 0);
  TImageWriter out(Buffer, DstSize);
  bool ok;
  try {
    ok = BuildImage(SrcType, SrcSize, source, DstType, DstSize, DstScale, out);
  } catch (const EConvertError&) {
    ok = false;
  }
  // Also wipes whatever BuildImage may have written before it failed.
  if (!ok) WriteZeroValue(DstType, Buffer);
  return ok;
}

// Stores Source in Target, converted to the type, size and scale Target already has. With a BLOB
// on either side the bytes are copied without conversion.
void AssignConvertedValue(TExpToken& Target, const TExpToken& Source) {
  // Only the flag changes: Target keeps its old bytes and size.
  if (Source.IsNull) {
    Target.IsNull = 1;
    return;
  }
  // Limits the copy to bytes that exist, as ValueSize can exceed the allocated capacity. A
  // negative capacity counts as 0.
  uint32_t srcBytes = std::min<uint32_t>(Source.ValueSize, uint32_t(std::max(Source.ValueCapacity, 0)));
  if (Target.DataType != T::Blob && Source.DataType != T::Blob) {
    // ConvertValue works in place, so it gets a copy and Source stays unchanged.
    std::vector<uint8_t> work(Source.Value, Source.Value + srcBytes);
    bool ok = ConvertValue(Source.DataType, Source.ValueSize, Source.Scale, Target.DataType,
                           Target.ValueSize, Target.Scale, work);
    Target.SetBufferSize(Target.ValueSize);
    if (Target.ValueCapacity > 0) std::memset(Target.Value, 0, size_t(Target.ValueCapacity));
    if (!ok) {
      Target.IsNull = 1;
      return;
    }
    std::memcpy(Target.Value, work.data(), std::min<size_t>(Target.ValueSize, work.size()));
    // The last byte of a string value is reserved for the terminator, whatever the conversion
    // delivered.
    if (Target.DataType == T::String && Target.ValueSize > 0) Target.Value[Target.ValueSize - 1] = 0;
    Target.IsNull = 0;
    return;
  }
  if (Target.DataType == T::String) {
    // BLOB data need not end in a zero byte, so one byte of the declared size is kept free. Target
    // keeps its ValueSize here, unlike in the branch below, where it takes over the size of
    // Source.
    uint32_t n = Target.ValueSize > 0 ? std::min(srcBytes, Target.ValueSize - 1) : 0;
    Target.SetBufferSize(int64_t(Target.ValueSize) + 1);
    std::memset(Target.Value, 0, size_t(Target.ValueCapacity));
    std::memcpy(Target.Value, Source.Value, n);
  } else {
    Target.SetValueSize(Source.ValueSize);
    Target.SetBufferSize(int64_t(Source.ValueSize) + 1);
    std::memcpy(Target.Value, Source.Value, srcBytes);
  }
  Target.IsNull = 0;
}

// Converts a constant to the type of Reference. On false, Destination has not been changed. Pairs
// of the same type return false unless they are integers, so a caller must handle equal types
// itself.
bool ConvertConstantValue(const TExpToken& Source, const uint8_t* SourceValue,
                          const TExpToken& Reference, std::vector<uint8_t>& Destination) {
  const uint8_t src = Source.DataType, dst = Reference.DataType;
  // Clears Destination without shrinking it, then writes the image at its start. The value is
  // passed in already read, before the old contents are wiped.
  auto put = [&](auto v) {
    Destination.assign(std::max<size_t>(sizeof v, Destination.size()), 0);
    WriteImage(Destination.data(), v);
    return true;
  };
  // Anything that is neither float nor BCD is read as an integer here, so src must be numeric
  // before this is called.
  auto currency = [&]() -> std::optional<TCurrency> {
    if (src == T::Float) return FloatToCurrency(ReadImage<double>(SourceValue));
    if (src == T::Bcd) return TryBcdToCurrency(SourceValue);
    return IntegerToCurrency(ReadInteger(src, SourceValue));
  };
  // Floats and BCD values truncated toward zero.
  auto truncated = [&]() -> std::optional<int64_t> {
    if (src == T::Float) return TruncateFloat(ReadImage<double>(SourceValue));
    if (src == T::Bcd) {
      auto c = TryBcdToCurrency(SourceValue);
      if (!c) return std::nullopt;
      return *c / 10000;
    }
    return ReadInteger(src, SourceValue);
  };
  switch (dst) {
    case T::Date:
      if (src == T::TimeStamp) {
        int64_t day, ms;
        if (!SplitTimeStamp(ReadImage<double>(SourceValue), day, ms)) return false;
        // Drops the time of day. For negative timestamps the day is the earlier one, because
        // SplitTimeStamp rounds the day downwards.
        return put(int32_t(day));
      }
      return false;
    case T::TimeStamp:
      if (src == T::Date) return put(double(ReadImage<int32_t>(SourceValue)) * kMsPerDayF);
      return false;
    case T::SmallInt:
    case T::Word:
    case T::Integer:
    case T::LargeInt: {
      // Needed because truncated would read a non-numeric source as the integer 0 and report
      // success.
      if (!IsNumericType(src)) return false;
      auto v = truncated();
      if (!v) return false;
      // Values too large for the target keep their low bits, as in TImageWriter::PutInteger.
      if (dst == T::SmallInt) return put(int16_t(uint16_t(uint64_t(*v))));
      if (dst == T::Word) return put(uint16_t(uint64_t(*v)));
      if (dst == T::Integer) return put(int32_t(uint32_t(uint64_t(*v))));
      return put(*v);
    }
    case T::Float:
      if (IsIntegerType(src)) return put(double(ReadInteger(src, SourceValue)));
      if (src == T::Bcd) {
        auto c = TryBcdToCurrency(SourceValue);
        if (!c) return false;
        return put(double(*c) / 10000.0);
      }
      return false;
    case T::Bcd: {
      if (!IsIntegerType(src) && src != T::Float) return false;
      auto c = currency();
      if (!c) return false;
      Destination.assign(std::max<size_t>(kBcdSize, Destination.size()), 0);
      CurrencyToBcd(Reference.Scale, Destination.data(), *c);
      return true;
    }
  }
  return false;
}

// Replaces the literal text in the buffer, up to its first zero byte, with the binary image. Types
// other than date, time and timestamp leave the buffer alone and return true. Text that does not
// parse leaves the type's zero value and returns false.
bool ConvertDateTimeLiteral(std::vector<uint8_t>& Buffer, uint8_t DataType) {
  if (DataType != T::Date && DataType != T::Time && DataType != T::TimeStamp) return true;
  auto end = std::find(Buffer.begin(), Buffer.end(), 0);
  // The text is copied out first because the same buffer is cleared and then receives the image.
  std::string text(Buffer.begin(), end);
  // 8 bytes hold the largest of the three images, the timestamp, and also suffice for
  // WriteZeroValue.
  if (Buffer.size() < 8) Buffer.resize(8);
  std::fill(Buffer.begin(), Buffer.end(), 0);
  try {
    if (DataType == T::Date) WriteImage(Buffer.data(), DateTimeToDayNumber(ParseDateLiteral(text)));
    else if (DataType == T::Time) WriteImage(Buffer.data(), DateTimeToTimeMs(ParseTimeLiteral(text)));
    else WriteImage(Buffer.data(), DateTimeToTimeStampMs(ParseTimeStampLiteral(text)));
    return true;
  } catch (const EConvertError&) {
    WriteZeroValue(DataType, Buffer);
    return false;
  }
}

// Runs the buffer version on a copy of the node's text and stores the result even when it fails,
// so the node then holds the zero value. DataType and ValueSize of the node are not assigned here.
bool ConvertDateTimeLiteral(TExpToken& Node, uint8_t DataType) {
  if (DataType != T::Date && DataType != T::Time && DataType != T::TimeStamp) return true;
  const char* text = TerminatedText(Node);
  // The text points into the node's own buffer, so it is copied, terminator included, before
  // SetBufferSize can replace that buffer.
  std::vector<uint8_t> buffer(text, text + std::strlen(text) + 1);
  bool ok = ConvertDateTimeLiteral(buffer, DataType);
  Node.SetBufferSize(int64_t(buffer.size()));
  std::memset(Node.Value, 0, size_t(Node.ValueCapacity));
  std::memcpy(Node.Value, buffer.data(), buffer.size());
  return ok;
}

bool IsValidLiteralForType(std::string_view Text, uint16_t DataType) {
  // An empty text passes for every type, before any literal check runs.
  if (Text.empty()) return true;
  const std::string text(Text);
  // Ignores case by raising only the text, so the word passed in must be in capitals.
  auto is = [&](const char* word) {
    if (text.size() != std::strlen(word)) return false;
    for (size_t i = 0; i < text.size(); ++i)
      if (std::toupper(uint8_t(text[i])) != word[i]) return false;
    return true;
  };
  switch (DataType) {
    case T::Date: return is("CURRENT_DATE") || IsValidDateLiteral(text);
    case T::Time: return is("CURRENT_TIME") || IsValidTimeLiteral(text);
    case T::TimeStamp:
      // A timestamp also accepts the keywords for the current date and the current time, while the
      // other two types accept only their own.
      return is("CURRENT_TIMESTAMP") || is("CURRENT_DATE") || is("CURRENT_TIME") ||
             IsValidTimeStampLiteral(text);
    case T::Boolean: return IsValidBooleanLiteral(text);
    case T::SmallInt: return IsValidSmallIntLiteral(text);
    case T::Word: return IsValidWordLiteral(text);
    case T::Integer: return IsValidIntegerLiteral(text);
    case T::LargeInt: return IsValidLargeIntLiteral(text);
    case T::Float: return IsValidFloatLiteral(text);
    case T::Bcd: return IsValidCurrencyLiteral(text);
  }
  // Types without a literal form of their own, such as strings, accept any text.
  return true;
}

// ---- Type rules ------------------------------------------------------------

bool IsValidUnaryOperandType(uint8_t Code, uint8_t Type) {
  switch (Code) {
    case ExpCode::Not: return Type == T::Boolean;
    case ExpCode::Negate:
    case ExpCode::UnaryPlus:
      switch (Type) {
        case T::Invalid: case T::Date: case T::SmallInt: case T::Integer: case T::Float:
        case T::Bcd: case T::Time: case T::TimeStamp: case T::LargeInt:
          return true;
        // A Word is unsigned, and negation keeps the operand's type, so a negative result would
        // have no place in it.
        case T::Word:
          return Code == ExpCode::UnaryPlus;
      }
      return false;
  }
  return false;
}

uint8_t GetUnaryResultType(uint8_t Code, uint8_t Type) {
  return Code == ExpCode::Not ? T::Boolean : Type;
}

uint8_t GetUnaryResultSubType(uint8_t Code, uint8_t Type, uint8_t SubType) {
  (void)Type;
  return Code == ExpCode::Not ? 0 : SubType;
}

namespace {

// Relies on the comparison codes forming one unbroken range from Equal to LessEqual.
bool IsComparison(uint8_t Code) { return Code >= ExpCode::Equal && Code <= ExpCode::LessEqual; }

bool ComparableTypes(uint8_t Code, uint8_t L, uint8_t LSub, uint8_t R, uint8_t RSub) {
  // Booleans and bytes can be tested for equality but have no order, so the other comparisons are
  // refused for them.
  bool ordering = Code != ExpCode::Equal && Code != ExpCode::NotEqual;
  if (ordering && (L == T::Boolean || R == T::Boolean || IsBytesType(L) || IsBytesType(R)))
    return false;
  switch (L) {
    case T::String: return IsTextType(R, RSub);
    case T::Blob: return LSub == ::SubType::Memo && IsTextType(R, RSub);
    case T::Date:
    case T::TimeStamp: return R == T::Date || R == T::TimeStamp;
    case T::Time: return R == T::Time;
    case T::Boolean: return R == T::Boolean;
    case T::Bytes: return R == T::Bytes;
  }
  // Numeric types compare with one another in any mix. Other types that reach this point fail the
  // test.
  return IsNumericType(L) && IsNumericType(R);
}

// Operand classes of the arithmetic tables.
enum TClass { cNone, cString, cBlob, cDate, cInt, cLarge, cFloat, cBcd, cTime, cStamp };

// Merges the integer types of up to 32 bits, since the result rules treat them alike. Booleans and
// bytes fall into cNone and so take no part in arithmetic.
TClass ClassOf(uint8_t Type) {
  switch (Type) {
    case T::String: return cString;
    case T::Blob: return cBlob;
    case T::Date: return cDate;
    case T::SmallInt: case T::Integer: case T::Word: return cInt;
    case T::LargeInt: return cLarge;
    case T::Float: return cFloat;
    case T::Bcd: return cBcd;
    case T::Time: return cTime;
    case T::TimeStamp: return cStamp;
  }
  return cNone;
}

// Result of +, -, * and / between two numbers (no dates or times).
uint8_t NumericResult(uint8_t Code, TClass L, TClass R) {
  bool lNum = L == cInt || L == cLarge || L == cFloat || L == cBcd;
  bool rNum = R == cInt || R == cLarge || R == cFloat || R == cBcd;
  if (!lNum || !rNum) return 0;
  // The order of these tests is the precedence: float wins over BCD, and BCD over integers. Float
  // times BCD is therefore Float, and Integer plus LargeInt is LargeInt.
  if (L == cFloat || R == cFloat) return T::Float;
  if (L == cBcd || R == cBcd) return T::Bcd;
  // Two integers divide to a float, so that 7 / 2 can keep its fraction.
  if (Code == ExpCode::Divide) return T::Float;
  return (L == cLarge || R == cLarge) ? T::LargeInt : T::Integer;
}

}  // namespace

uint8_t GetBinaryResultType(uint8_t Code, uint8_t LeftType, uint8_t RightType) {
  // Decided without looking at the operands, so a Boolean result does not show that they are
  // valid. AreValidBinaryOperandTypes checks that.
  if (IsComparison(Code) || Code == ExpCode::And || Code == ExpCode::Or) return T::Boolean;
  if (RightType == T::Invalid) return T::Invalid;
  TClass l = ClassOf(LeftType), r = ClassOf(RightType);
  bool rWhole = r == cInt || r == cLarge;
  switch (Code) {
    case ExpCode::Add:
      if (l == cString && r == cString) return T::String;
      // Two strings were handled above, so at least one side is a BLOB here and the result is one
      // too.
      if ((l == cString || l == cBlob) && (r == cString || r == cBlob)) return T::Blob;
      if (l == cDate && rWhole) return T::Date;
      if ((l == cInt || l == cLarge) && r == cDate) return T::Date;
      if ((l == cInt || l == cLarge) && r == cTime) return T::Time;
      if ((l == cInt || l == cLarge) && r == cStamp) return T::TimeStamp;
      if (l == cTime && rWhole) return T::Time;
      if (l == cStamp && rWhole) return T::TimeStamp;
      return NumericResult(Code, l, r);
    case ExpCode::Subtract:
      // Subtraction is not symmetric: a date minus a whole number is a date, but a whole number
      // minus a date falls through to NumericResult, which returns 0 for it.
      if (l == cDate && r == cDate) return T::Integer;
      if (l == cDate && rWhole) return T::Date;
      if (l == cTime && rWhole) return T::Time;
      if (l == cTime && r == cTime) return T::Integer;
      if (l == cStamp && (r == cDate || r == cTime)) return T::Integer;
      if (l == cStamp && rWhole) return T::TimeStamp;
      if (l == cStamp && r == cStamp) return T::Float;
      return NumericResult(Code, l, r);
    case ExpCode::Multiply:
    case ExpCode::Divide:
      return NumericResult(Code, l, r);
  }
  return 0;
}

bool AreValidBinaryOperandTypes(uint8_t Code, uint8_t LeftType, uint8_t LeftSubType,
                                uint8_t RightType, uint8_t RightSubType) {
  if (LeftType == T::Invalid) return false;
  // An Invalid type is tolerated on the right only. GetBinaryResultType passes it on as Invalid
  // for arithmetic.
  if (RightType == T::Invalid) return true;
  if (IsComparison(Code)) return ComparableTypes(Code, LeftType, LeftSubType, RightType, RightSubType);
  if (Code == ExpCode::And || Code == ExpCode::Or)
    return LeftType == T::Boolean && RightType == T::Boolean;
  if (Code < ExpCode::Add || Code > ExpCode::Divide) return false;
  // Only a memo BLOB takes part in a concatenation.
  if ((LeftType == T::Blob && LeftSubType != ::SubType::Memo) ||
      (RightType == T::Blob && RightSubType != ::SubType::Memo))
    return false;
  // The table of result types doubles as the validity check, so a pair added there becomes valid
  // here as well.
  return GetBinaryResultType(Code, LeftType, RightType) != 0;
}

uint8_t GetBinaryResultSubType(uint8_t Code, uint8_t LeftType, uint8_t LeftSubType,
                               uint8_t RightType, uint8_t RightSubType) {
  if (Code == ExpCode::Add &&
      (LeftType == T::Blob || (LeftType == T::String && RightType == T::Blob)))
    return ::SubType::Memo;
  bool leftMoney = LeftSubType == ::SubType::Money, rightMoney = RightSubType == ::SubType::Money;
  // For addition and multiplication money on either side is enough. For subtraction and division
  // only the left side counts: money / 4 stays money, but 4 / money does not.
  if ((Code == ExpCode::Add || Code == ExpCode::Multiply) && (leftMoney || rightMoney))
    return ::SubType::Money;
  if ((Code == ExpCode::Subtract || Code == ExpCode::Divide) && leftMoney) return ::SubType::Money;
  return 0;
}

// Fills type, subtype, size and scale of Node from its operands. Node.Code must be set beforehand,
// as each rule depends on it.
void SetBinaryResultType(TExpToken& Node, const TExpToken& Left, const TExpToken& Right) {
  Node.DataType = GetBinaryResultType(Node.Code, Left.DataType, Right.DataType);
  Node.SubType =
      GetBinaryResultSubType(Node.Code, Left.DataType, Left.SubType, Right.DataType, Right.SubType);
  auto isText = [](uint8_t t) { return t == T::String || t == T::Blob; };
  if (Node.Code == ExpCode::Add && isText(Left.DataType) && isText(Right.DataType)) {
    // Both sizes include a terminator and the result needs just one: 11 and 6 give 16, which is 10
    // + 5 characters and the zero byte. Raising a left size of 0 to 1 keeps the subtraction from
    // wrapping, and 64 bits keep the sum from overflowing.
    uint64_t size = uint64_t(std::max<uint32_t>(Left.ValueSize, 1)) - 1 + Right.ValueSize;
    Node.ValueSize = uint32_t(std::min<uint64_t>(size, UINT32_MAX / 2));
    Node.Scale = 0;
    return;
  }
  switch (Node.DataType) {
    case T::Invalid: return;
    case T::Bcd:
      Node.ValueSize = kBcdSize;
      // The larger scale keeps the decimals of the more precise operand.
      Node.Scale = std::max(Left.Scale, Right.Scale);
      return;
    case T::Blob: Node.ValueSize = 8; break;
    default: Node.ValueSize = FixedImageSize(Node.DataType); break;
  }
  Node.Scale = 0;
}

// Tells whether a cast is permitted by type alone. A permitted cast can still fail on the value,
// as with a string that holds no valid date.
bool IsCastAllowed(uint8_t ToType, uint8_t FromType) {
  auto in = [&](std::initializer_list<uint8_t> types) {
    return std::find(types.begin(), types.end(), ToType) != types.end();
  };
  switch (FromType) {
    case T::Invalid: case T::String: case T::Bytes: return true;
    case T::Date: return in({T::String, T::Date, T::Blob, T::Bytes, T::TimeStamp});
    case T::Time: return in({T::String, T::Blob, T::Bytes, T::Time, T::TimeStamp});
    case T::TimeStamp: return in({T::String, T::Date, T::Blob, T::Bytes, T::Time, T::TimeStamp});
    case T::Blob: return in({T::String, T::Blob, T::Bytes});
    case T::Boolean: return in({T::String, T::Blob, T::Boolean, T::SmallInt, T::Bytes, T::Word});
    case T::SmallInt: case T::Integer: case T::Word: case T::LargeInt: case T::Bcd:
      return in({T::String, T::Blob, T::Boolean, T::SmallInt, T::Integer, T::Float, T::Bcd,
                 T::Bytes, T::Word, T::LargeInt});
    // The same targets as for the other numbers, except Boolean.
    case T::Float:
      return in({T::String, T::Blob, T::SmallInt, T::Integer, T::Float, T::Bcd, T::Bytes, T::Word,
                 T::LargeInt});
  }
  return false;
}

// ---- Value helpers (ExprValue.h) -------------------------------------------

const char* TerminatedText(TExpToken& Node) {
  // Searches only bytes that are both declared and allocated, so memchr does not run past the
  // buffer.
  size_t limit = std::min<size_t>(Node.ValueSize, size_t(std::max(Node.ValueCapacity, 0)));
  if (Node.Value && std::memchr(Node.Value, 0, limit)) return reinterpret_cast<const char*>(Node.Value);
  // No terminator was found, so one is added behind the declared bytes. ValueSize stays unchanged
  // and does not count it. The returned pointer is into the node's buffer and must not be used
  // after that buffer is replaced.
  Node.SetBufferSize(int64_t(Node.ValueSize) + 1);
  Node.Value[Node.ValueSize] = 0;
  return reinterpret_cast<const char*>(Node.Value);
}

// Takes a node it may modify, because TerminatedText can enlarge the buffer to add a terminator.
size_t TextLength(TExpToken& Node) { return std::strlen(TerminatedText(Node)); }

// Sets ValueSize to the text length plus the terminator, so "ABC" gives 4. Text should not view
// the node's own buffer, which is resized before the copy. DataType and IsNull are left as they
// are.
void SetTextValue(TExpToken& Node, std::string_view Text) {
  Node.SetBufferSize(int64_t(Text.size()) + 1);
  std::memcpy(Node.Value, Text.data(), Text.size());
  Node.Value[Text.size()] = 0;
  Node.ValueSize = uint32_t(Text.size() + 1);
}

// Clears the value bytes but keeps ValueSize, so the node retains its declared length while it is
// NULL.
void SetNullValue(TExpToken& Node) {
  Node.SetBufferSize(Node.ValueSize);
  if (Node.Value) std::memset(Node.Value, 0, std::min<size_t>(Node.ValueSize, size_t(Node.ValueCapacity)));
  Node.IsNull = 1;
}
