/*
 * Keeps a window of record buffers over a cursor that a subclass supplies, and moves, edits and
 * announces the records in it. Fields turn values into fixed binary images and back, reaching the
 * active buffer through the dataset. Events run from TDataSet::DataEvent to the data sources and
 * from these to their data links, one kind of which makes a detail dataset follow its master.
 * Parameters share the fields' conversions and are picked out of SQL text. An edit starts with
 * Edit, Insert or Append and ends with Post or Cancel, after which the window is read again around
 * the cursor.
 */
#include "platform/DataSet.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <strings.h>

#include "platform/Abort.h"
#include "platform/Filer.h"

namespace {

// Days in 1, 4, 100 and 400 Gregorian years. A century holds 24 leap days, 36500 + 24, while 400
// years hold 97, because the year divisible by 400 keeps its leap day.
constexpr int kD1 = 365, kD4 = 1461, kD100 = 36524, kD400 = 146097;
constexpr double kMsPerDay = 86400000.0;

bool IsLeap(int y) { return (y % 4 == 0) && (y % 100 != 0 || y % 400 == 0); }
int DaysInMonth(int y, int m) {
  static const int table[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : table[m - 1];
}

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

std::string FormatNumber(double v) {
  char buf[64];
  // Fifteen significant digits hide the binary rounding of a double: 0.1 + 0.2 comes out as 0.3.
  std::snprintf(buf, sizeof buf, "%.15g", v);
  return buf;
}

// Takes an optional sign and digits with blanks around them: " +7 " gives 7, while "12.5", "-" and
// an empty text are refused. out is written only on success.
bool ParseInt64(const std::string& text, int64_t& out) {
  std::string t = Trim(text);
  if (t.empty()) return false;
  size_t i = (t[0] == '-' || t[0] == '+') ? 1 : 0;
  if (i == t.size()) return false;
  for (size_t k = i; k < t.size(); ++k)
    if (!std::isdigit(static_cast<unsigned char>(t[k]))) return false;
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(t.c_str(), &end, 10);
  // On overflow strtoll returns the nearest limit, which would pass for a real value; errno tells
  // the two apart.
  if (errno == ERANGE) return false;
  out = v;
  return true;
}

bool ParseDouble(const std::string& text, double& out) {
  std::string t = Trim(text);
  if (t.empty()) return false;
  char* end = nullptr;
  double v = std::strtod(t.c_str(), &end);
  // The number must take up the whole text, so "1.5x" is refused, and so are the words for
  // infinity and NaN that strtod itself accepts.
  if (end != t.c_str() + t.size() || !std::isfinite(v)) return false;
  out = v;
  return true;
}

// "yyyy-mm-dd" or "dd/mm/yyyy".
bool ParseDate(const std::string& text, int32_t& dayNumber) {
  int y = 0, m = 0, d = 0;
  char tail = 0;
  std::string t = Trim(text);
  // The extra %c catches anything after the date: it makes the count 4, so "2024-01-05x" fails.
  // For "05/01/2024" the first pattern stops at the slash with a count of 1, and the second then
  // reads day 5, month 1, year 2024.
  if (std::sscanf(t.c_str(), "%d-%d-%d%c", &y, &m, &d, &tail) == 3 ||
      (std::sscanf(t.c_str(), "%d/%d/%d%c", &d, &m, &y, &tail) == 3))
    return TryEncodeDayNumber(y, m, d, dayNumber);
  return false;
}

// "hh:mm" or "hh:mm:ss" into milliseconds of the day.
bool ParseTime(const std::string& text, int32_t& ms) {
  int h = 0, mi = 0, s = 0;
  char tail = 0;
  std::string t = Trim(text);
  int n = std::sscanf(t.c_str(), "%d:%d:%d%c", &h, &mi, &s, &tail);
  if (n != 2 && n != 3) return false;
  if (h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 59) return false;
  // 13:45:30 gives (13 * 60 + 45) * 60 + 30 = 49530 seconds, stored as 49530000. With "hh:mm" the
  // seconds stay 0.
  ms = ((h * 60 + mi) * 60 + s) * 1000;
  return true;
}

// A date, time or date-time text as a date-time value (days since 30
// December 1899, the time of day as fraction); timeOnly reads "hh:mm[:ss]".
bool ParseDateTimeText(const std::string& text, bool timeOnly, double& value) {
  int32_t day = 0, ms = 0;
  std::string t = Trim(text);
  if (timeOnly) {
    if (!ParseTime(t, ms)) return false;
    value = ms / kMsPerDay;
    return true;
  }
  size_t space = t.find(' ');
  std::string datePart = space == std::string::npos ? t : t.substr(0, space);
  if (!ParseDate(datePart, day)) return false;
  if (space != std::string::npos && !ParseTime(t.substr(space + 1), ms)) return false;
  // Day numbers count from 1 January of year 1; kDateDelta moves them to the 1899 origin. A text
  // without a time leaves ms at 0, and 12:00 adds 0.5.
  value = day - kDateDelta + ms / kMsPerDay;
  return true;
}

// A date-time value whose day lies in the calendar the conversions hold; NaN
// and infinities do not.
bool DateTimeInRange(double value) {
  // The upper bound is the start of the day after the last one and is itself excluded, so each
  // time of day on the last day still counts.
  return std::isfinite(value) && value >= double(kFirstDayNumber - kDateDelta) &&
         value < double(kLastDayNumber + 1 - kDateDelta);
}

std::string DateText(int32_t dayNumber) {
  int y, m, d;
  DecodeDayNumber(dayNumber, y, m, d);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, m, d);
  return buf;
}

std::string TimeText(int32_t ms) {
  // Cuts the milliseconds off without rounding: 59999 gives 00:00:59.
  int s = ms / 1000;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", s / 3600, (s / 60) % 60, s % 60);
  return buf;
}

// Makes the image exactly as long as T. The type must have the width FieldDataSize gives the
// field, since readers take that many bytes.
template <typename T>
void Put(std::vector<uint8_t>& image, T v) {
  image.resize(sizeof(T));
  std::memcpy(image.data(), &v, sizeof(T));
}

// Copies the bytes out because a value inside a record need not lie at an address aligned for its
// type.
template <typename T>
T Get(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

bool IsEditState(TDataSetState s) { return s == dsEdit || s == dsInsert; }

}  // namespace

bool IsBlobFieldType(TFieldType type) {
  switch (type) {
    case ftBlob: case ftMemo: case ftGraphic: case ftFmtMemo: case ftParadoxOle:
    case ftDBaseOle: case ftTypedBinary: case ftOraBlob: case ftOraClob:
      return true;
    default:
      return false;
  }
}

// Strings get one byte more than their size for the terminating zero, and a negative size counts
// as 0. The result 0 marks types without a fixed image, blobs among them; TField::Value reads
// those by another way or takes them as null.
size_t FieldDataSize(TFieldType type, int size) {
  switch (type) {
    case ftString: case ftFixedChar: case ftWideString: case ftGuid:
      return static_cast<size_t>(std::max(size, 0)) + 1;
    case ftSmallint: case ftWord: case ftBoolean:
      return 2;
    case ftInteger: case ftAutoInc: case ftDate: case ftTime:
      return 4;
    case ftFloat: case ftCurrency: case ftDateTime: case ftLargeint: case ftTimeStamp:
      return 8;
    case ftBCD: case ftFMTBcd:
      return 34;
    case ftBytes: case ftVarBytes:
      return static_cast<size_t>(std::max(size, 0));
    default:
      return 0;
  }
}

// Gives 1 for 1 January of year 1. A date that does not exist, such as 29 February 2023, returns
// false and leaves dayNumber alone.
bool TryEncodeDayNumber(int year, int month, int day, int32_t& dayNumber) {
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month))
    return false;
  int doy = day;
  for (int m = 1; m < month; ++m) doy += DaysInMonth(year, m);
  int i = year - 1;
  // The days of the full years before this one plus the day within the year. For 1 March 2000 that
  // is 1999 * 365 + 499 - 19 + 4 + 61 = 730180.
  dayNumber = i * 365 + i / 4 - i / 100 + i / 400 + doy;
  return true;
}

// Undoes TryEncodeDayNumber by taking off whole spans of 400, 100, 4 and 1 years, then months.
// Numbers below 1 give 0 for year, month and day.
void DecodeDayNumber(int32_t dayNumber, int& year, int& month, int& day) {
  if (dayNumber < 1) {
    year = month = day = 0;
    return;
  }
  int t = dayNumber - 1;
  int y = 1;
  while (t >= kD400) {
    t -= kD400;
    y += 400;
  }
  int i = t / kD100, d = t % kD100;
  // The last day of a 400-year span divides into a fifth century. Day number 146097 gives t =
  // 146096, i = 4 and d = 0; stepping back to i = 3 and d = 36524 lets it end as 31 December 400.
  if (i == 4) {
    --i;
    d += kD100;
  }
  y += i * 100;
  i = d / kD4;
  d %= kD4;
  y += i * 4;
  i = d / kD1;
  d %= kD1;
  // In the same way day 366 of a leap year comes out as a fifth year; it is put back as the last
  // day of the fourth.
  if (i == 4) {
    --i;
    d += kD1;
  }
  y += i;
  int m = 1;
  while (d >= DaysInMonth(y, m)) {
    d -= DaysInMonth(y, m);
    ++m;
  }
  year = y;
  month = m;
  day = d + 1;
}

// Fills each %s in turn from args; a %s without an argument vanishes, and arguments left over are
// ignored. It ends by throwing, which callers rely on: several have no return after it.
void DatabaseError(const std::string& text, const std::vector<std::string>& args) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == 's') {
      if (next < args.size()) out += args[next++];
      ++i;
    } else {
      out += text[i];
    }
  }
  throw EDatabaseError(out);
}

// ---------------------------------------------------------------------------
// TField

TField::TField(TDataSet* dataSet, const std::string& fieldName, TFieldType type, int size, TFieldKind kind)
    : dataSet_(dataSet), fieldName_(fieldName), dataType_(type), size_(size), kind_(kind) {}

int TField::Index() const {
  for (int i = 0; i < dataSet_->FieldCount(); ++i)
    if (dataSet_->Fields(i) == this) return i;
  return -1;
}

// Counts characters: 10 fits "yyyy-mm-dd", 8 "hh:mm:ss", 19 both with a blank between, and 5 the
// word False. A string is given at least one.
int TField::DisplayWidth() const {
  switch (dataType_) {
    case ftString: case ftFixedChar: case ftWideString: return std::max(size_, 1);
    case ftBoolean: return 5;
    case ftDate: return 10;
    case ftTime: return 8;
    case ftDateTime: return 19;
    default: return 10;
  }
}

bool TField::GetData(void* buffer) const { return dataSet_->GetFieldData(*this, buffer); }

bool TField::IsNull() const {
  // Blobs have no fixed image, so only reading the value shows whether there is one. For other
  // types the null buffer makes GetData answer without copying.
  if (IsBlob()) return Value().IsNull();
  return !GetData(nullptr);
}

TVariant TField::ValueOfImage(const uint8_t* p) const {
  switch (dataType_) {
    case ftString: case ftFixedChar: case ftWideString: case ftGuid:
      // The text ends at the first zero byte, or at DataSize when the image has none, so a damaged
      // record is not read past its field.
      return TVariant::String(std::string(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), DataSize())));
    case ftSmallint: return TVariant::Smallint(Get<int16_t>(p));
    case ftWord: return TVariant::Word(Get<uint16_t>(p));
    case ftBoolean: return TVariant::Boolean(Get<int16_t>(p) != 0);
    case ftInteger: case ftAutoInc: return TVariant::Integer(Get<int32_t>(p));
    case ftLargeint: return TVariant::Int64(Get<int64_t>(p));
    case ftFloat: case ftCurrency: return TVariant::Double(Get<double>(p));
    // Stored images are checked before any arithmetic: a damaged file may
    // hold any bit pattern, and the calendar routines hold years 1 to 9999.
    case ftDate: {
      const int32_t day = Get<int32_t>(p);
      if (day < kFirstDayNumber || day > kLastDayNumber)
        DatabaseError(DataSetMessages::kStoredDateOutOfRange, {DisplayName()});
      return TVariant::Date(double(day) - kDateDelta);
    }
    case ftTime: {
      const int32_t ms = Get<int32_t>(p);
      // A stored time must lie within one day, 0 to 86399999 milliseconds.
      if (ms < 0 || ms >= int32_t(kMsPerDay)) DatabaseError(DataSetMessages::kStoredTimeOutOfRange, {DisplayName()});
      return TVariant::Date(ms / kMsPerDay);
    }
    case ftDateTime: case ftTimeStamp: {
      const double ms = Get<double>(p);
      // The image counts milliseconds on the scale of day numbers, as ImageOf writes it: noon of
      // day N is N * 86400000 + 43200000, which gives N - kDateDelta + 0.5.
      const double value = ms / kMsPerDay - kDateDelta;
      if (!DateTimeInRange(value)) DatabaseError(DataSetMessages::kStoredDateOutOfRange, {DisplayName()});
      return TVariant::Date(value);
    }
    case ftBytes: case ftVarBytes: return TVariant::String(std::string(reinterpret_cast<const char*>(p), DataSize()));
    default: return {};
  }
}

// Builds the image a dataset would hold from the reader's FieldValue. The buffer must have room
// for kFieldDataBytes: that much is cleared first, and a longer image is cut there. For a null
// value the buffer is left as it was.
bool TDataSetRowReader::FieldData(const TField& field, uint8_t* buffer) {
  const TVariant v = FieldValue(field);
  if (v.IsEmptyOrNull()) return false;
  const std::vector<uint8_t> image = field.ImageOf(v);
  std::memset(buffer, 0, kFieldDataBytes);
  std::memcpy(buffer, image.data(), std::min(image.size(), kFieldDataBytes));
  return true;
}

// Reads the image through the dataset and decodes it with ValueOfImage. Null stands for a field
// without a value as well as for a type that has no fixed image.
TVariant TField::Value() const {
  if (IsBlob()) {
    std::string bytes;
    if (!dataSet_->ReadBlobField(*this, bytes)) return TVariant::Null();
    return TVariant::String(std::move(bytes));
  }
  size_t n = DataSize();
  if (n == 0) return TVariant::Null();
  // One byte more than the field needs, all zero.
  std::vector<uint8_t> image(n + 1, 0);
  if (!GetData(image.data())) return TVariant::Null();
  return ValueOfImage(image.data());
}

std::string TField::AsString() const { return TextOfValue(Value()); }

// Formats by the field's type, not the variant's: a number in a date field comes out as a date.
// Null gives an empty text, and a date already held as text passes unchanged.
std::string TField::TextOfValue(const TVariant& v) const {
  if (v.IsEmptyOrNull()) return {};
  switch (dataType_) {
    case ftBoolean: return v.AsBoolean() ? "True" : "False";
    case ftDate: case ftTime: case ftDateTime: case ftTimeStamp: {
      if (v.IsString()) return v.AsString();
      if (!v.IsFloat() && !v.IsOrdinal()) DatabaseError(DataSetMessages::kFieldTypeMismatch, {DisplayName()});
      double d = v.AsDouble();
      // A time shows only its time of day; its day must still be a number
      // the casts below hold.
      if (dataType_ == ftTime ? !(std::fabs(d) < 1e9) : !DateTimeInRange(d))
        DatabaseError(dataType_ == ftTime ? DataSetMessages::kStoredTimeOutOfRange
                                          : DataSetMessages::kStoredDateOutOfRange,
                      {DisplayName()});
      // Rounding down keeps the time of day positive before the origin: -1.25 is day -2 with 0.75
      // left, which is 18:00.
      double day = std::floor(d);
      int32_t ms = static_cast<int32_t>(std::llround((d - day) * kMsPerDay));
      // Rounding can reach a full day: 0.9999999999 gives 86400000, which would print as 24:00:00.
      // It is held at the last millisecond, so the text is 23:59:59.
      if (ms >= 86400000) ms = 86400000 - 1;
      std::string date = DateText(static_cast<int32_t>(day) + kDateDelta);
      if (dataType_ == ftDate) return date;
      if (dataType_ == ftTime) return TimeText(ms);
      return date + " " + TimeText(ms);
    }
    case ftFloat: case ftCurrency: return FormatNumber(v.AsDouble());
    default: return v.AsString();
  }
}

// The As* readers convert the value themselves rather than through the
// variant's own conversions: a text that is no number must come back as the
// field's error, naming the field, like a value refused on writing.
int64_t TField::AsLargeInt() const {
  TVariant v = Value();
  if (v.IsEmptyOrNull()) return 0;
  if (v.IsString()) {
    int64_t n = 0;
    if (!ParseInt64(v.AsString(), n)) RaiseInvalid(DataSetMessages::kInvalidInteger, v.AsString());
    return n;
  }
  if (v.IsFloat()) {
    double d = v.AsDouble();
    // Beyond +-9.2e18 the rounding below has no 64-bit result.
    if (!std::isfinite(d) || d < -9.2e18 || d > 9.2e18) RaiseInvalid(DataSetMessages::kInvalidInteger, FormatNumber(d));
    // Halves go away from zero: 2.5 becomes 3 and -2.5 becomes -3.
    return std::llround(d);
  }
  if (v.IsOrdinal() || v.VarType() == varCurrency) return v.AsInt64();
  DatabaseError(DataSetMessages::kFieldTypeMismatch, {DisplayName()});
}

// Converts through AsLargeInt and then checks the narrower range, so 2147483648 raises the field's
// error instead of turning negative.
int32_t TField::AsInteger() const {
  int64_t v = AsLargeInt();
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
    RaiseInvalid(DataSetMessages::kInvalidInteger, std::to_string(v));
  return static_cast<int32_t>(v);
}

double TField::AsFloat() const {
  TVariant v = Value();
  if (v.IsEmptyOrNull()) return 0;
  if (v.IsString()) {
    double d = 0;
    if (!ParseDouble(v.AsString(), d)) RaiseInvalid(DataSetMessages::kInvalidFloat, v.AsString());
    return d;
  }
  if (v.IsFloat() || v.IsOrdinal() || v.VarType() == varCurrency) return v.AsDouble();
  DatabaseError(DataSetMessages::kFieldTypeMismatch, {DisplayName()});
}

bool TField::AsBoolean() const {
  TVariant v = Value();
  if (v.IsEmptyOrNull()) return false;
  if (v.IsString()) {
    std::string t = Trim(v.AsString());
    // An empty text reads as false here, while ImageOf refuses to store one in a boolean field.
    if (t.empty() || !strcasecmp(t.c_str(), "false") || !strcasecmp(t.c_str(), "no") || t == "0") return false;
    if (!strcasecmp(t.c_str(), "true") || !strcasecmp(t.c_str(), "yes") || t == "1") return true;
    RaiseInvalid(DataSetMessages::kInvalidBoolean, v.AsString());
  }
  if (v.IsFloat() || v.VarType() == varCurrency) return v.AsDouble() != 0;
  if (v.IsOrdinal()) return v.AsInt64() != 0;
  DatabaseError(DataSetMessages::kFieldTypeMismatch, {DisplayName()});
}

// Returns days since 30 December 1899. A text is parsed by the field's type: a time field takes
// only "hh:mm" or "hh:mm:ss", other fields a date with an optional time.
double TField::AsDateTime() const {
  TVariant v = Value();
  if (v.IsEmptyOrNull()) return 0;
  if (v.IsString()) {
    double d = 0;
    if (!ParseDateTimeText(v.AsString(), dataType_ == ftTime, d))
      RaiseInvalid(dataType_ == ftTime ? DataSetMessages::kInvalidTime : DataSetMessages::kInvalidDate, v.AsString());
    return d;
  }
  if (v.IsFloat() || v.IsOrdinal() || v.VarType() == varCurrency) return v.AsDouble();
  DatabaseError(DataSetMessages::kFieldTypeMismatch, {DisplayName()});
}

void TField::RaiseInvalid(const char* text, const std::string& value) const {
  DatabaseError(text, {value, DisplayName()});
}

// Both limits at 0 mean that no range is set. Otherwise both apply and belong to the range: with 0
// and 100 the value 100 passes and 101 is refused. The caller hands in the text so that the
// message shows the value in its own format.
void TField::CheckRange(double v, const std::string& text) const {
  if ((minValue_ != 0 || maxValue_ != 0) && (v < minValue_ || v > maxValue_))
    DatabaseError(DataSetMessages::kFieldRange,
                  {text, DisplayName(), FormatNumber(minValue_), FormatNumber(maxValue_)});
}

// Turns a value into the bytes a record stores, the reverse of ValueOfImage. An empty or null
// value gives an empty image, which SetValue passes on as a null pointer. It does not use dataSet_
// itself, which lets TParam::GetData call it on a field without a dataset.
std::vector<uint8_t> TField::ImageOf(const TVariant& value) const {
  std::vector<uint8_t> image;
  if (value.IsEmptyOrNull()) return image;
  const std::string text = value.IsString() ? value.AsString() : std::string();
  auto integer = [&](int64_t lo, int64_t hi) -> int64_t {
    int64_t v = 0;
    if (value.IsString()) {
      if (!ParseInt64(text, v)) RaiseInvalid(DataSetMessages::kInvalidInteger, text);
    } else if (value.IsFloat()) {
      double d = value.AsDouble();
      // Must come before llround, whose result is undefined for a value that 64 bits cannot hold.
      if (!std::isfinite(d) || d < -9.2e18 || d > 9.2e18) RaiseInvalid(DataSetMessages::kInvalidInteger, FormatNumber(d));
      v = std::llround(d);
    } else if (value.IsOrdinal() || value.VarType() == varCurrency) {
      v = value.AsInt64();
    } else {
      DatabaseError(DataSetMessages::kFieldTypeMismatch, {DisplayName()});
    }
    // Checked against the type's width before the callers narrow the result: 70000 in an
    // ftSmallint field is refused, where a bare cast would store 4464.
    if (v < lo || v > hi)
      DatabaseError(DataSetMessages::kFieldRange,
                    {std::to_string(v), DisplayName(), std::to_string(lo), std::to_string(hi)});
    CheckRange(static_cast<double>(v), std::to_string(v));
    return v;
  };
  auto floating = [&]() -> double {
    double d = 0;
    if (value.IsString()) {
      if (!ParseDouble(text, d)) RaiseInvalid(DataSetMessages::kInvalidFloat, text);
    } else if (value.IsFloat() || value.IsOrdinal() || value.VarType() == varCurrency) {
      d = value.AsDouble();
      if (!std::isfinite(d)) RaiseInvalid(DataSetMessages::kInvalidFloat, FormatNumber(d));
    } else {
      DatabaseError(DataSetMessages::kFieldTypeMismatch, {DisplayName()});
    }
    CheckRange(d, FormatNumber(d));
    return d;
  };
  // Days since 30 December 1899 (with the time as fraction) of a date value.
  auto dateValue = [&](const char* invalid) -> double {
    if (value.IsString()) {
      double d = 0;
      if (!ParseDateTimeText(text, dataType_ == ftTime, d)) RaiseInvalid(invalid, text);
      return d;
    }
    if (value.IsFloat() || value.IsOrdinal()) {
      double d = value.AsDouble();
      // Keeps the floor, cast and day arithmetic of the callers within the calendar. It applies to
      // a number given to a time field too, although only its fraction is stored.
      if (!DateTimeInRange(d)) RaiseInvalid(invalid, FormatNumber(d));
      return d;
    }
    DatabaseError(DataSetMessages::kFieldTypeMismatch, {DisplayName()});
  };

  switch (dataType_) {
    case ftString: case ftFixedChar: case ftWideString: case ftGuid: {
      std::string s = value.AsString();
      // Reading stops at the first zero byte, so anything after one is dropped before the length
      // is checked.
      if (s.find('\0') != std::string::npos) s.resize(s.find('\0'));
      // size_ counts bytes and leaves out the terminator: a field of size 5 takes "abcde" in an
      // image of 6 bytes. The zero fill below supplies the terminator and clears the rest.
      if (static_cast<int>(s.size()) > size_) RaiseInvalid(DataSetMessages::kValueTooLong, s);
      image.assign(DataSize(), 0);
      std::memcpy(image.data(), s.data(), s.size());
      return image;
    }
    case ftSmallint: Put<int16_t>(image, static_cast<int16_t>(integer(-32768, 32767))); return image;
    case ftWord: Put<uint16_t>(image, static_cast<uint16_t>(integer(0, 65535))); return image;
    case ftInteger: case ftAutoInc:
      Put<int32_t>(image, static_cast<int32_t>(integer(std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max())));
      return image;
    case ftLargeint:
      Put<int64_t>(image, integer(std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()));
      return image;
    case ftBoolean: {
      bool b = false;
      if (value.IsString()) {
        std::string t = Trim(text);
        if (!strcasecmp(t.c_str(), "true") || !strcasecmp(t.c_str(), "yes") || t == "1") b = true;
        else if (!strcasecmp(t.c_str(), "false") || !strcasecmp(t.c_str(), "no") || t == "0") b = false;
        else RaiseInvalid(DataSetMessages::kInvalidBoolean, text);
      } else if (value.IsOrdinal() || value.IsFloat()) {
        b = value.AsBoolean();
      } else {
        DatabaseError(DataSetMessages::kFieldTypeMismatch, {DisplayName()});
      }
      Put<int16_t>(image, b ? 1 : 0);
      return image;
    }
    case ftFloat: case ftCurrency: Put<double>(image, floating()); return image;
    case ftDate: {
      double d = dateValue(DataSetMessages::kInvalidDate);
      // Rounding down and not toward zero matters before the origin: -0.25 lies on 29 December
      // 1899, day -1.
      Put<int32_t>(image, static_cast<int32_t>(std::floor(d)) + kDateDelta);
      return image;
    }
    case ftTime: {
      double d = dateValue(DataSetMessages::kInvalidTime);
      double frac = d - std::floor(d);
      int32_t ms = static_cast<int32_t>(std::llround(frac * kMsPerDay));
      // A fraction that rounds up to a full day stays on the last millisecond; ValueOfImage
      // refuses 86400000.
      if (ms >= 86400000) ms = 86400000 - 1;
      Put<int32_t>(image, ms);
      return image;
    }
    case ftDateTime: case ftTimeStamp: {
      double d = dateValue(DataSetMessages::kInvalidDate);
      // Whole milliseconds remove the small error left by keeping the time as a fraction of a day.
      Put<double>(image, std::round((d + kDateDelta) * kMsPerDay));
      return image;
    }
    case ftBytes: case ftVarBytes: {
      std::string s = value.AsString();
      if (static_cast<int>(s.size()) > size_) RaiseInvalid(DataSetMessages::kValueTooLong, s);
      // A shorter value is padded with zeros and its length is not kept: 2 bytes in a field of 4
      // read back as 4.
      image.assign(DataSize(), 0);
      std::memcpy(image.data(), s.data(), s.size());
      return image;
    }
    default:
      DatabaseError(DataSetMessages::kFieldTypeMismatch, {DisplayName()});
  }
}

void TField::SetValue(const TVariant& value) {
  if (IsBlob()) {
    // A blob is written without an image, and null is passed on as an empty string.
    dataSet_->WriteBlobField(*this, value.IsEmptyOrNull() ? std::string() : value.AsString());
    return;
  }
  std::vector<uint8_t> image = ImageOf(value);
  // The null pointer tells SetFieldData to store null; an empty string value still has an image,
  // its zero bytes.
  SetData(image.empty() ? nullptr : image.data());
}

void TField::SetAsString(const std::string& text) {
  // An empty text clears a field that is not a string.
  if (text.empty() && dataType_ != ftString && dataType_ != ftFixedChar && !IsBlob()) {
    Clear();
    return;
  }
  SetValue(TVariant::String(text));
}

void TField::Clear() { SetValue(TVariant::Null()); }

void TField::SetData(const void* buffer) {
  dataSet_->SetFieldData(*this, buffer);
}

// ---------------------------------------------------------------------------
// Definitions

TFieldDef& TFieldDefs::Add(const std::string& name, TFieldType type, int size, bool required) {
  TFieldDef d;
  d.Name = name;
  d.DataType = type;
  d.Size = size;
  d.Required = required;
  // Numbered from 1 in the order added. GetFieldData and SetFieldData treat numbers below 1 as
  // calculated fields.
  d.FieldNo = Count() + 1;
  defs_.push_back(d);
  return defs_.back();
}

int TFieldDefs::IndexOf(const std::string& name) const {
  for (int i = 0; i < Count(); ++i)
    if (!strcasecmp(defs_[i].Name.c_str(), name.c_str())) return i;
  return -1;
}

TIndexDefEntry& TIndexDefs::Add(const std::string& name, const std::string& fields, unsigned options) {
  defs_.push_back({name, fields, options});
  return defs_.back();
}

int TIndexDefs::IndexOf(const std::string& name) const {
  for (int i = 0; i < Count(); ++i)
    if (!strcasecmp(defs_[i].Name.c_str(), name.c_str())) return i;
  return -1;
}

// Finds the first index whose field list starts with the given one, ignoring case, and raises an
// error when there is none.
const TIndexDefEntry& TIndexDefs::FindIndexForFields(const std::string& fields) const {
  for (const TIndexDefEntry& d : defs_) {
    if (d.Options & ixExpression) continue;
    if (d.Fields.size() < fields.size()) continue;
    if (strncasecmp(d.Fields.c_str(), fields.c_str(), fields.size()) != 0) continue;
    // The match must end on a whole name: "City" finds "City;Name" but not "CityCode".
    if (d.Fields.size() == fields.size() || d.Fields[fields.size()] == ';') return d;
  }
  DatabaseError(DataSetMessages::kNoIndexForFields, {fields});
}

// ---------------------------------------------------------------------------
// Data links and sources

TDataLink::~TDataLink() {
  if (dataSource_) dataSource_->RemoveLink(this);
}

void TDataLink::SetDataSource(TDataSource* source) {
  if (source == dataSource_) return;
  if (dataSource_) dataSource_->RemoveLink(this);
  dataSource_ = nullptr;
  if (source) source->AddLink(this);
  // RemoveLink has cleared active_, so a link moved from one active source to another sees a
  // change here and gets ActiveChanged for the new dataset.
  UpdateState();
}

TDataSet* TDataLink::DataSet() const { return dataSource_ ? dataSource_->DataSet() : nullptr; }

void TDataLink::SetBufferCount(int count) {
  if (count < 1) count = 1;
  if (count == bufferCount_) return;
  bufferCount_ = count;
  if (TDataSet* ds = DataSet(); ds && ds->Active()) {
    // The dataset keeps as many rows as its largest link asks for, so its window changes before
    // this link places its own part within it.
    ds->UpdateBufferCount();
    UpdateRange();
  }
}

int TDataLink::ActiveRecord() const {
  TDataSet* ds = DataSet();
  // Counted from the top of this link's part of the window: dataset row 7 with firstRecord_ 5 is
  // row 2 here.
  return ds && active_ ? ds->activeRecord_ - firstRecord_ : 0;
}

// Makes another row of this link's part the dataset's active one without scrolling or raising
// events, so that fields are read from that row. A row outside the loaded records is ignored. The
// caller has to set the earlier row again.
void TDataLink::SetActiveRecord(int row) {
  TDataSet* ds = DataSet();
  if (ds && active_ && row >= 0 && row + firstRecord_ < ds->recordCount_) ds->activeRecord_ = row + firstRecord_;
}

int TDataLink::RecordCount() const {
  TDataSet* ds = DataSet();
  if (!ds || !active_) return 0;
  return std::min(ds->recordCount_ - firstRecord_, bufferCount_);
}

bool TDataLink::Edit() {
  // The dataset's change of state comes back through UpdateState and sets editing_ before the
  // return, so the result tells whether editing really began. It stays false when AutoEdit is off.
  if (!ReadOnly && dataSource_) dataSource_->Edit();
  return editing_;
}

void TDataLink::UpdateRecord() {
  // While this link writes its data to the field, DataEvent skips RecordChanged, so the link is
  // not asked to reload what it is just storing. The flag is reset on an exception too, or the
  // link would stay deaf to changes.
  updating_ = true;
  try {
    UpdateData();
  } catch (...) {
    updating_ = false;
    throw;
  }
  updating_ = false;
}

// Moves the link's part by the least amount that keeps it inside the dataset's buffers and the
// active record inside it. With 10 buffers, a link of 4 rows and active row 6, firstRecord_ may
// lie between 3 and 6.
void TDataLink::UpdateRange() {
  TDataSet* ds = DataSet();
  if (!ds) return;
  int min = ds->activeRecord_ - bufferCount_ + 1;
  if (min < 0) min = 0;
  int max = ds->bufferCount_ - bufferCount_;
  if (max > ds->activeRecord_) max = ds->activeRecord_;
  if (max < 0) max = 0;
  if (firstRecord_ < min) firstRecord_ = min;
  if (firstRecord_ > max) firstRecord_ = max;
}

void TDataLink::UpdateState() {
  // Active is settled before editing, because a link that is not active cannot be editing. The
  // callbacks run only on a real change.
  bool active = dataSource_ && dataSource_->Enabled() && dataSource_->State() != dsInactive;
  if (active != active_) {
    active_ = active;
    firstRecord_ = 0;
    if (active) UpdateRange();
    ActiveChanged();
  }
  TDataSetState s = dataSource_ ? dataSource_->State() : dsInactive;
  bool editing = active_ && (s == dsEdit || s == dsInsert || s == dsSetKey) && !ReadOnly;
  if (editing != editing_) {
    editing_ = editing;
    EditingChanged();
  }
}

void TDataLink::DataEvent(TDataEvent event, intptr_t info) {
  if (event == deUpdateState) {
    UpdateState();
    return;
  }
  // An inactive link hears of state changes only, handled above; there are no records for it to
  // show.
  if (!active_) return;
  switch (event) {
    case deFieldChange:
    case deRecordChange:
      if (!updating_) RecordChanged(reinterpret_cast<TField*>(info));
      break;
    case deDataSetChange:
    case deDataSetScroll:
    case deLayoutChange: {
      int first = firstRecord_;
      // info tells how far the records moved within the buffers, negative when they moved toward
      // the front. Moving firstRecord_ along keeps the same records in this part before
      // UpdateRange brings the active one back in.
      if (event == deDataSetScroll) firstRecord_ += static_cast<int>(info);
      UpdateRange();
      if (event == deDataSetScroll) DataSetScrolled(firstRecord_ - first);
      else if (event == deLayoutChange) LayoutChanged();
      else DataSetChanged();
      break;
    }
    case deUpdateRecord:
      UpdateRecord();
      break;
    case deCheckBrowseMode:
      CheckBrowseMode();
      break;
    case deFocusControl:
      FocusControl(reinterpret_cast<TField*>(info));
      break;
    default:
      break;
  }
}

TDataSource::~TDataSource() {
  // Each link takes itself out of links_ as it lets go, so the loop runs over a copy.
  for (TDataLink* link : std::vector<TDataLink*>(links_)) link->SetDataSource(nullptr);
  SetDataSet(nullptr);
}

void TDataSource::SetDataSet(TDataSet* dataSet) {
  if (dataSet == dataSet_) return;
  // The new dataset must not follow, through its masters, this source.
  const TDataSet* ds = dataSet;
  for (int depth = 0; ds; ++depth) {
    TDataSource* master = ds->GetDataSource();
    // Also stops a chain of 64 masters, so a loop further up that does not contain this source
    // cannot keep the search running.
    if (master == this || depth >= 64) DatabaseError(DataSetMessages::kCircularDataLink);
    ds = master ? master->DataSet() : nullptr;
  }
  if (dataSet_) dataSet_->RemoveDataSource(this);
  dataSet_ = dataSet;
  if (dataSet_) dataSet_->AddDataSource(this);
  UpdateState();
  // The links of this source now count toward the dataset's number of buffers.
  if (dataSet_ && dataSet_->Active()) dataSet_->UpdateBufferCount();
}

void TDataSource::SetEnabled(bool value) {
  enabled_ = value;
  UpdateState();
}

void TDataSource::Edit() {
  // state_ is dsInactive while the source is disabled, so a disabled source does not start an
  // edit.
  if (AutoEdit && dataSet_ && state_ == dsBrowse) dataSet_->Edit();
}

bool TDataSource::IsLinkedTo(const TDataSet* dataSet) const {
  // Following master sources from this one's dataset; a chain longer than
  // any real one counts as a loop.
  const TDataSet* ds = dataSet_;
  for (int depth = 0; ds && depth < 64; ++depth) {
    if (ds == dataSet) return true;
    TDataSource* master = ds->GetDataSource();
    if (!master) return false;
    ds = master->DataSet();
  }
  // Still at a dataset after 64 steps means a loop, which is reported as linked.
  return ds != nullptr;
}

void TDataSource::AddLink(TDataLink* link) {
  links_.push_back(link);
  // AddLink and RemoveLink keep both sides in step: a link is in links_ exactly while its
  // dataSource_ points here.
  link->dataSource_ = this;
  if (dataSet_ && dataSet_->Active()) dataSet_->UpdateBufferCount();
}

void TDataSource::RemoveLink(TDataLink* link) {
  links_.erase(std::remove(links_.begin(), links_.end(), link), links_.end());
  link->dataSource_ = nullptr;
  if (link->active_ || link->editing_) {
    // Cleared without calling ActiveChanged or EditingChanged: the link may be in its destructor,
    // where its derived part is already gone.
    link->active_ = link->editing_ = false;
  }
  if (dataSet_ && dataSet_->Active()) dataSet_->UpdateBufferCount();
}

void TDataSource::NotifyDataLinks(TDataEvent event, intptr_t info) {
  // A link may leave the source while it is told.
  for (TDataLink* link : std::vector<TDataLink*>(links_))
    if (std::find(links_.begin(), links_.end(), link) != links_.end()) link->DataEvent(event, info);
}

void TDataSource::UpdateState() {
  TDataSetState s = enabled_ && dataSet_ ? dataSet_->State() : dsInactive;
  if (s == state_) return;
  // Recorded before the links are told, since their UpdateState reads the state from this source.
  state_ = s;
  NotifyDataLinks(deUpdateState, 0);
  if (OnStateChange) OnStateChange(*this);
}

void TDataSource::DataEvent(TDataEvent event, intptr_t info) {
  if (event == deUpdateState) {
    UpdateState();
    return;
  }
  // An inactive source passes on nothing but changes of state.
  if (state_ == dsInactive) return;
  NotifyDataLinks(event, info);
  switch (event) {
    case deFieldChange: case deRecordChange: case deDataSetChange: case deDataSetScroll: case deLayoutChange:
      // A null field means that the whole record may have changed; only deFieldChange names a
      // single one.
      if (OnDataChange) OnDataChange(*this, event == deFieldChange ? reinterpret_cast<TField*>(info) : nullptr);
      break;
    case deUpdateRecord:
      // Comes after the links, so the handler finds the fields as the controls have written them.
      if (OnUpdateData) OnUpdateData(*this);
      break;
    default:
      break;
  }
}

void TMasterDataLink::SetFieldNames(const std::string& names) {
  if (names == fieldNames_) return;
  fieldNames_ = names;
  ActiveChanged();
}

// Keeps pointers to the master's fields, which last only while that dataset keeps them;
// ActiveChanged and LayoutChanged therefore look them up again. An inactive master leaves the list
// empty, and an unknown name raises an error.
void TMasterDataLink::ResolveFields() {
  fields_.clear();
  if (Active() && DataSet()) DataSet()->GetFieldList(fields_, fieldNames_);
}

void TMasterDataLink::ActiveChanged() {
  ResolveFields();
  if (!detail_->Active() || detail_->IsDestroying()) return;
  // The detail follows the master only when there is a field to follow. With an inactive master or
  // no field names it is told to stop limiting itself.
  if (Active() && !fields_.empty()) {
    if (OnMasterChange) OnMasterChange();
  } else if (OnMasterDisable) {
    OnMasterDisable();
  }
}

void TMasterDataLink::CheckBrowseMode() {
  // The master sends this before it moves, posts or deletes, so a pending edit in the detail is
  // settled while its master record is still current.
  if (detail_->Active()) detail_->CheckBrowseMode();
}

void TMasterDataLink::LayoutChanged() { ActiveChanged(); }

void TMasterDataLink::RecordChanged(TField* field) {
  if (!detail_->Active() || fields_.empty()) return;
  // A change to a field outside the link leaves the detail's records as they are. A null field
  // stands for the whole record and does count.
  if (field && std::find(fields_.begin(), fields_.end(), field) == fields_.end()) return;
  if (OnMasterChange) OnMasterChange();
}

// ---------------------------------------------------------------------------
// Parameters

void TParam::SetValue(const TVariant& value, TFieldType type) {
  Value = value;
  // A type already declared is kept: an ftInteger parameter given text stays ftInteger, and
  // GetData converts the text. Memo and blob types take over because they change how the value is
  // passed.
  if (DataType == ftUnknown || type == ftMemo || type == ftBlob) DataType = type;
  Bound = true;
}

// The number of bytes GetData writes, so a caller sizes its buffer with this first. Text counts
// its terminating zero; blobs and byte types count just their content.
size_t TParam::GetDataSize() const {
  switch (DataType) {
    case ftString: case ftFixedChar: case ftWideString: case ftGuid:
      return AsString().size() + 1;
    case ftBytes: case ftVarBytes:
      return AsString().size();
    default:
      return IsBlobFieldType(DataType) ? AsString().size() : FieldDataSize(DataType, 0);
  }
}

void TParam::GetData(uint8_t* buffer) const {
  size_t n = GetDataSize();
  // The buffer must hold GetDataSize bytes. Clearing it leaves zeros for a null value and supplies
  // the terminator of a string, whose copied text is one byte shorter.
  std::memset(buffer, 0, n);
  if (IsNull()) return;
  switch (DataType) {
    case ftString: case ftFixedChar: case ftWideString: case ftGuid: case ftBytes: case ftVarBytes: {
      std::string s = AsString();
      std::memcpy(buffer, s.data(), std::min(s.size(), n));
      return;
    }
    case ftSmallint: case ftWord: case ftBoolean: case ftInteger: case ftAutoInc: case ftLargeint:
    case ftFloat: case ftCurrency: case ftDate: case ftTime: case ftDateTime: case ftTimeStamp: {
      // Converted as a field of the parameter's type converts a value: a
      // text that is no number or date, or a value beyond the type, is
      // refused naming the parameter instead of wrapping or escaping as a
      // conversion error of the variant.
      TField probe(nullptr, Name, DataType);
      std::vector<uint8_t> image = probe.ImageOf(Value);
      std::memcpy(buffer, image.data(), std::min(image.size(), n));
      return;
    }
    default: {
      std::string s = AsString();
      std::memcpy(buffer, s.data(), std::min(s.size(), n));
      return;
    }
  }
}

// Adds without looking for the name, so a name may occur more than once. The list is a vector: the
// returned reference lasts until the next parameter is added.
TParam& TParams::CreateParam(TFieldType type, const std::string& name, TParamType paramType) {
  TParam p;
  p.Name = name;
  p.DataType = type;
  p.ParamType = paramType;
  items_.push_back(std::move(p));
  return items_.back();
}

// Ignores case and returns the first parameter of that name, or null; ParamByName raises an error
// instead.
TParam* TParams::FindParam(const std::string& name) {
  for (TParam& p : items_)
    if (!strcasecmp(p.Name.c_str(), name.c_str())) return &p;
  return nullptr;
}

TParam& TParams::ParamByName(const std::string& name) {
  TParam* p = FindParam(name);
  if (!p) DatabaseError(DataSetMessages::kParameterNotFound, {name});
  return *p;
}

// Copies value, type and bound flag by name, ignoring case. Parameters without a counterpart keep
// what they have, ParamType is left alone, and several of one name all take the value of the first
// match.
void TParams::AssignValues(const TParams& source) {
  for (TParam& p : items_) {
    for (const TParam& s : source.items_) {
      if (!strcasecmp(p.Name.c_str(), s.Name.c_str())) {
        p.Value = s.Value;
        p.DataType = s.DataType;
        p.Bound = s.Bound;
        break;
      }
    }
  }
}

namespace {

// Arrays inside arrays deeper than this are taken for damaged data.
constexpr int kMaxValueDepth = 16;

// Writes a 2-byte kind and then the content: nothing for empty and null, 8 bytes for a number, a
// 4-byte length with its bytes for text, a 4-byte count with its items for an array. LoadValue
// reads the same layout, so the two must change together.
void SaveValue(std::string& out, const TVariant& v, const std::string& param) {
  const uint16_t kind = v.VarType();
  if (v.IsArray()) {
    AppendU16(out, kind);
    AppendU32(out, static_cast<uint32_t>(v.Items().size()));
    for (const TVariant& item : v.Items()) SaveValue(out, item, param);
    return;
  }
  if (v.IsEmptyOrNull()) {
    AppendU16(out, kind);
  } else if (v.IsOrdinal() || kind == varCurrency) {
    AppendU16(out, kind);
    // Each integer kind is widened to 64 bits and narrowed again on loading: a Smallint of -5
    // comes back as -5. Currency goes as its scaled integer and loses no digits.
    AppendU64(out, static_cast<uint64_t>(kind == varCurrency ? v.CurrencyScaledValue() : v.AsInt64()));
  } else if (v.IsFloat()) {
    AppendU16(out, kind);
    double d = v.AsDouble();
    uint64_t bits = 0;
    // The bits are copied, not printed, so the number comes back exactly.
    std::memcpy(&bits, &d, 8);
    AppendU64(out, bits);
  } else if (v.IsString()) {
    std::string text = v.AsString();
    if (text.size() > UINT32_MAX) DatabaseError("Parameter '%s' has a value that cannot be stored", {param});
    AppendU16(out, kind);
    AppendU32(out, static_cast<uint32_t>(text.size()));
    out += text;
  } else {
    DatabaseError("Parameter '%s' has a value that cannot be stored", {param});
  }
}

TVariant LoadValue(TPropertyBytesReader& in, int depth) {
  const uint16_t kind = in.U16();
  if (kind == (varArray | varVariant)) {
    // The outermost array is read at depth 0, so 16 levels pass and the 17th is refused. Without a
    // bound, damaged data could exhaust the stack.
    if (depth >= kMaxValueDepth) in.Fail("nests arrays too deep");
    uint32_t count = in.U32();
    // Every item takes at least its 2-byte kind.
    if (count > in.Remaining() / 2) in.Fail("ends early");
    std::vector<TVariant> items;
    // The count has been checked against the bytes left, so damaged data cannot ask for a huge
    // reservation.
    items.reserve(count);
    for (uint32_t i = 0; i < count; ++i) items.push_back(LoadValue(in, depth + 1));
    return TVariant::Array(std::move(items));
  }
  switch (kind) {
    case varEmpty: return TVariant();
    case varNull: return TVariant::Null();
    case varSmallint: return TVariant::Smallint(static_cast<int16_t>(in.U64()));
    case varInteger: return TVariant::Integer(static_cast<int32_t>(in.U64()));
    case varShortInt: return TVariant::ShortInt(static_cast<int8_t>(in.U64()));
    case varByte: return TVariant::Byte(static_cast<uint8_t>(in.U64()));
    case varWord: return TVariant::Word(static_cast<uint16_t>(in.U64()));
    case varLongWord: return TVariant::LongWord(static_cast<uint32_t>(in.U64()));
    case varInt64: return TVariant::Int64(static_cast<int64_t>(in.U64()));
    case varBoolean: return TVariant::Boolean(in.U64() != 0);
    case varCurrency: return TVariant::CurrencyScaled(static_cast<int64_t>(in.U64()));
    case varSingle: case varDouble: case varDate: {
      uint64_t bits = in.U64();
      double d = 0;
      std::memcpy(&d, &bits, 8);
      // Singles were widened to a double on saving, so this cast gives back the same value.
      if (kind == varSingle) return TVariant::Single(static_cast<float>(d));
      return kind == varDate ? TVariant::Date(d) : TVariant::Double(d);
    }
    case varString: case varOleStr: {
      uint32_t length = in.U32();
      std::string text = in.Bytes(length);
      return kind == varString ? TVariant::String(std::move(text)) : TVariant::OleStr(std::move(text));
    }
    default:
      in.Fail("holds a value of unknown kind " + std::to_string(kind));
  }
}

}  // namespace

// Starts with the format byte 1 and a 4-byte count. Each parameter then has a length byte, its
// name, one byte each for type, parameter type and bound flag, and its value. An empty name with
// an empty value takes 4 + 2 = 6 bytes, the least LoadFromBytes reckons with.
std::string TParams::SaveToBytes() const {
  std::string out;
  AppendU8(out, 1);
  AppendU32(out, static_cast<uint32_t>(items_.size()));
  for (const TParam& p : items_) {
    // The length goes into a single byte, so a longer name would be cut and shift whatever
    // follows.
    if (p.Name.size() > 255) DatabaseError("Parameter name '%s' is too long", {p.Name});
    AppendU8(out, static_cast<uint8_t>(p.Name.size()));
    out += p.Name;
    AppendU8(out, static_cast<uint8_t>(p.DataType));
    AppendU8(out, static_cast<uint8_t>(p.ParamType));
    AppendU8(out, p.Bound ? 1 : 0);
    SaveValue(out, p.Value, p.Name);
  }
  return out;
}

void TParams::LoadFromBytes(const std::string& data) {
  TPropertyBytesReader in(data, "the parameters");
  if (in.U8() != 1) in.Fail("is of an unknown format");
  uint32_t count = in.U32();
  // Every parameter takes at least 6 bytes.
  if (count > in.Remaining() / 6) in.Fail("ends early");
  // Filled apart from items_ and moved in at the end, so data refused halfway leaves the present
  // parameters as they were.
  std::vector<TParam> items;
  items.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    TParam p;
    p.Name = in.Bytes(in.U8());
    uint8_t type = in.U8();
    // The type and the two bytes after it are checked before they are used, so no enum holds a
    // value outside its list.
    if (type > ftFMTBcd) in.Fail("gives parameter " + p.Name + " an unknown field type");
    p.DataType = static_cast<TFieldType>(type);
    uint8_t paramType = in.U8();
    if (paramType > ptResult) in.Fail("gives parameter " + p.Name + " an unknown parameter type");
    p.ParamType = static_cast<TParamType>(paramType);
    uint8_t bound = in.U8();
    if (bound > 1) in.Fail("gives parameter " + p.Name + " an unknown bound flag");
    p.Bound = bound != 0;
    p.Value = LoadValue(in, 0);
    items.push_back(std::move(p));
  }
  if (!in.AtEnd()) in.Fail("goes on after its end");
  items_ = std::move(items);
}

// Order counts, and names must match in case as well, unlike in FindParam.
bool TParams::operator==(const TParams& other) const {
  if (items_.size() != other.items_.size()) return false;
  for (size_t i = 0; i < items_.size(); ++i) {
    const TParam &a = items_[i], &b = other.items_[i];
    if (a.Name != b.Name || a.DataType != b.DataType || a.ParamType != b.ParamType || a.Bound != b.Bound ||
        !(a.Value == b.Value))
      return false;
  }
  return true;
}

// Replaces each :name with ? and returns the new text; with doCreate it also adds a parameter for
// each place, in order. "WHERE A = :x AND B = :y" becomes "WHERE A = ? AND B = ?" with x and y. A
// name used twice gives two parameters, one for each question mark.
std::string TParams::ParseSQL(const std::string& sql, bool doCreate) {
  static const std::string kDelimiters = " \t\r\n,;)(=<>+-*/|!&^%~";
  std::string out;
  char quote = 0;
  for (size_t i = 0; i < sql.size(); ++i) {
    char c = sql[i];
    // Colons inside quotes are plain text. A doubled quote needs no special case: the first closes
    // the text and the second opens it again.
    if (quote) {
      out += c;
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      out += c;
      continue;
    }
    if (c != ':') {
      out += c;
      continue;
    }
    // A doubled colon stands for one literal colon and starts no name.
    if (i + 1 < sql.size() && sql[i + 1] == ':') {
      out += ':';
      ++i;
      continue;
    }
    std::string name;
    size_t j = i + 1;
    if (j < sql.size() && (sql[j] == '"' || sql[j] == '\'')) {
      char q = sql[j];
      size_t end = sql.find(q, j + 1);
      // Without a closing quote there is no name: the colon is kept, and the next turn treats the
      // quote as the start of quoted text.
      if (end == std::string::npos) {
        out += c;
        continue;
      }
      name = sql.substr(j + 1, end - j - 1);
      j = end + 1;
    } else {
      while (j < sql.size() && kDelimiters.find(sql[j]) == std::string::npos && sql[j] != ':') ++j;
      name = sql.substr(i + 1, j - i - 1);
    }
    // A colon followed directly by a delimiter, as in ":=", is kept as it stands.
    if (name.empty()) {
      out += c;
      continue;
    }
    out += '?';
    if (doCreate) CreateParam(ftUnknown, name);
    // j is the first character after the name; the loop's own ++i then lands on it.
    i = j - 1;
  }
  return out;
}

// ---------------------------------------------------------------------------
// TDataSet

TDataSet::TDataSet(TComponent* owner) : TComponent(owner) {}

TDataSet::~TDataSet() {
  // A subclass closes in its own destructor (its Internal* operations are
  // gone by now); the sources only have to forget this dataset.
  for (TDataSource* s : std::vector<TDataSource*>(dataSources_)) s->SetDataSet(nullptr);
}

void TDataSet::CheckActive() const {
  if (state_ == dsInactive) DatabaseError(DataSetMessages::kDataSetClosed);
}

void TDataSet::CheckInactive() const {
  if (state_ != dsInactive) DatabaseError(DataSetMessages::kDataSetOpen);
}

void TDataSet::SetState(TDataSetState state) {
  if (state_ == state) return;
  state_ = state;
  // Each change of state starts with an unmodified record. It is cleared before the event, so a
  // field set by a listener still counts.
  modified_ = false;
  DataEvent(deUpdateState, 0);
}

// Changes the state without an event and without touching modified_, for work such as calculating
// fields that the controls must not notice.
void TDataSet::SetTempState(TDataSetState state) { state_ = state; }
void TDataSet::RestoreState(TDataSetState state) { state_ = state; }

void TDataSet::SetActive(bool value) {
  if (value == Active()) return;
  if (value) {
    if (BeforeOpen) BeforeOpen(*this);
    try {
      state_ = dsOpening;
      OpenCursor(false);
    } catch (...) {
      // A failed open is undone here. An error from closing is dropped so that the caller gets the
      // one that stopped the open.
      state_ = dsInactive;
      try {
        CloseCursor();
      } catch (...) {
      }
      throw;
    }
    state_ = dsInactive;
    SetState(dsBrowse);
    if (AfterOpen) AfterOpen(*this);
    if (!IsEmpty()) DoAfterScroll();
  } else {
    // May throw when a pending edit cannot be posted; nothing has changed by then, and the dataset
    // stays open.
    if (!IsDestroying()) DoBeforeClose();
    // The links become inactive before CloseCursor frees the buffers they read from.
    SetState(dsInactive);
    CloseCursor();
    if (!IsDestroying() && AfterClose) AfterClose(*this);
  }
}

void TDataSet::OpenCursor(bool infoQuery) {
  if (infoQuery) InternalInitFieldDefs();
  else DoInternalOpen();
}

void TDataSet::DoInternalOpen() {
  // True when no data fields were added beforehand; calculated and lookup fields do not count. It
  // is settled before InternalOpen, which may add fields itself.
  defaultFields_ = std::none_of(fields_.begin(), fields_.end(),
                                [](const std::unique_ptr<TField>& f) { return f->FieldKind() == fkData; });
  InternalOpen();
  // Needs the open cursor: UpdateBufferCount returns at once without one, and then there would be
  // no buffer to read into.
  UpdateBufferCount();
  ClearBuffers();
  GetNextRecords();
  // Set after reading, because loading the first record clears both flags.
  bof_ = true;
  eof_ = recordCount_ == 0;
}

void TDataSet::CloseCursor() {
  FreeBuffers();
  ClearBuffers();
  // The check lets this run after an open that failed before there was a cursor.
  if (IsCursorOpen()) InternalClose();
}

void TDataSet::DoBeforeClose() {
  // A pending edit that cannot be posted stops the close: the record stays
  // in edit state and nothing is lost.
  if (state_ != dsInactive && state_ != dsOpening) CheckBrowseMode();
  if (BeforeClose) BeforeClose(*this);
}

void TDataSet::DoBeforeScroll() {
  if (BeforeScroll) BeforeScroll(*this);
}

void TDataSet::DoAfterScroll() {
  if (AfterScroll) AfterScroll(*this);
}

// ---- Fields

TField* TDataSet::FindField(const std::string& name) const {
  for (const auto& f : fields_)
    if (!strcasecmp(f->FieldName().c_str(), name.c_str())) return f.get();
  return nullptr;
}

TField* TDataSet::FieldByName(const std::string& name) const {
  TField* f = FindField(name);
  if (!f) DatabaseError(DataSetMessages::kFieldNotFound, {name});
  return f;
}

// Allowed only while closed, since an open dataset has its record layout fixed. The dataset owns
// the field, and the pointer stays valid when more are added.
TField* TDataSet::AddField(const std::string& name, TFieldType type, int size, TFieldKind kind) {
  CheckInactive();
  fields_.push_back(std::make_unique<TField>(this, name, type, size, kind));
  return fields_.back().get();
}

// Adds to the list without clearing it. Blanks around names and empty parts are skipped, so "A;
// ;B" gives A and B, and an unknown name raises an error.
void TDataSet::GetFieldList(std::vector<TField*>& list, const std::string& names) const {
  size_t pos = 0;
  while (pos <= names.size()) {
    size_t end = names.find(';', pos);
    if (end == std::string::npos) end = names.size();
    std::string name = Trim(names.substr(pos, end - pos));
    if (!name.empty()) list.push_back(FieldByName(name));
    pos = end + 1;
  }
}

TVariant TDataSet::FieldValues(const std::string& names) const {
  std::vector<TField*> list;
  GetFieldList(list, names);
  // One name gives the plain value, several give an array in the order named. Lookup keys in
  // CalculateFields are built the same way.
  if (list.size() == 1) return list[0]->Value();
  std::vector<TVariant> values;
  for (TField* f : list) values.push_back(f->Value());
  return TVariant::Array(std::move(values));
}

void TDataSet::CreateFields() {
  for (int i = 0; i < fieldDefs_.Count(); ++i) {
    const TFieldDef& d = fieldDefs_[i];
    if (d.DataType == ftUnknown) continue;
    auto f = std::make_unique<TField>(this, d.Name, d.DataType, d.Size, d.InternalCalcField ? fkInternalCalc : fkData);
    f->SetFieldNo(d.FieldNo);
    f->SetRequired(d.Required);
    fields_.push_back(std::move(f));
  }
}

// Ties the fields to the cursor's definitions by name, or unties them. Data fields take the number
// of their definition, others -1; a data field without a definition stops the open with an error.
void TDataSet::BindFields(bool binding) {
  if (binding) {
    for (auto& f : fields_) {
      if (f->FieldKind() != fkData) {
        f->SetFieldNo(-1);
        continue;
      }
      int i = fieldDefs_.IndexOf(f->FieldName());
      if (i < 0) DatabaseError(DataSetMessages::kFieldNotFound, {f->FieldName()});
      f->SetFieldNo(fieldDefs_[i].FieldNo);
    }
    CalcFieldLayout();
  } else {
    for (auto& f : fields_)
      if (f->FieldKind() == fkData) f->SetFieldNo(0);
  }
}

void TDataSet::CalcFieldLayout() {
  // Full-width offsets: any number of large calculated fields fits.
  size_t offset = 0;
  for (auto& f : fields_) {
    if (f->FieldKind() == fkData || f->FieldKind() == fkInternalCalc) continue;
    f->SetOffset(offset);
    // One byte tells whether there is a value, and the data follows. An ftInteger and an ftFloat
    // lie at offsets 0 and 5 and take 14 bytes together.
    offset += 1 + f->DataSize();
  }
  calcFieldsSize_ = offset;
}

// Frees the data fields and leaves the others, which are not made from the cursor's definitions.
// Pointers to the freed fields must not be used afterwards.
void TDataSet::DestroyDefaultFields() {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [](const std::unique_ptr<TField>& f) { return f->FieldKind() == fkData; }),
                fields_.end());
  defaultFields_ = false;
}

TRecordBuffer TDataSet::ActiveBuffer() const {
  if (buffers_.empty() || activeRecord_ < 0 || activeRecord_ >= static_cast<int>(buffers_.size())) return nullptr;
  return buffers_[activeRecord_];
}

// Picks the record that fields read and write in the present state. While calculating it is
// calcBuffer_, which may be a row other than the active one. Null makes fields read as null.
TRecordBuffer TDataSet::GetActiveRecordBuffer() const {
  switch (state_) {
    case dsBrowse: return IsEmpty() ? nullptr : ActiveBuffer();
    case dsEdit: case dsInsert: case dsNewValue: return ActiveBuffer();
    case dsCalcFields: return calcBuffer_;
    default: return nullptr;
  }
}

// Handles the calculated part of the record only; a numbered field counts as null here, and a
// subclass has to answer for it first.
bool TDataSet::GetFieldData(const TField& field, void* buffer) {
  if (field.FieldNo() >= 1) return false;
  TRecordBuffer rec = GetActiveRecordBuffer();
  if (!rec) return false;
  const uint8_t* p = rec + CalcFieldsOffset() + field.Offset();
  // The first byte tells whether there is a value. With a null buffer only that answer is given.
  if (p[0] && buffer) std::memcpy(buffer, p + 1, field.DataSize());
  return p[0] != 0;
}

// Stores a field of the calculated part and announces the change. For a numbered field it stores
// nothing, as a subclass does that, but it still checks the state and raises the event.
void TDataSet::SetFieldData(TField& field, const void* buffer) {
  if (!(IsEditState(state_) || state_ == dsSetKey || state_ == dsCalcFields || state_ == dsFilter ||
        state_ == dsNewValue || state_ == dsInternalCalc))
    DatabaseError(DataSetMessages::kNotEditing);
  if (field.FieldNo() < 1) {
    TRecordBuffer rec = GetActiveRecordBuffer();
    if (!rec) return;
    uint8_t* p = rec + CalcFieldsOffset() + field.Offset();
    p[0] = buffer ? 1 : 0;
    if (buffer) std::memcpy(p + 1, buffer, field.DataSize());
    else std::memset(p + 1, 0, field.DataSize());
    if (field.OnValidate) field.OnValidate(field);
  }
  DataEventFromField(field);
}

void TDataSet::DataEventFromField(TField& field) {
  // Values set while calculating or filtering raise no events; otherwise the controls and OnChange
  // would react to a record that is only being worked out.
  if (state_ != dsCalcFields && state_ != dsFilter && state_ != dsNewValue) {
    DataEvent(deFieldChange, reinterpret_cast<intptr_t>(&field));
    if (field.OnChange) field.OnChange(field);
  }
}

bool TDataSet::ReadBlobField(const TField& field, std::string& bytes) { return false; }

void TDataSet::WriteBlobField(TField& field, const std::string& bytes) {
  DatabaseError(DataSetMessages::kFieldTypeMismatch, {field.DisplayName()});
}

// Puts the record being edited back to its initial values, works out the calculated fields again,
// and tells the links that the whole record changed.
void TDataSet::ClearFields() {
  if (!IsEditState(state_)) DatabaseError(DataSetMessages::kNotEditing);
  InternalInitRecord(ActiveBuffer());
  GetCalcFields(ActiveBuffer());
  DataEvent(deRecordChange, 0);
}

void TDataSet::GetCalcFields(TRecordBuffer buffer) {
  if (calcFieldsSize_ == 0 || !buffer) return;
  TRecordBuffer saved = calcBuffer_;
  // In state dsCalcFields the fields work on calcBuffer_, so a row just read can be calculated
  // before it becomes active. The earlier buffer is put back afterwards, also on an exception, so
  // calculations may nest.
  calcBuffer_ = buffer;
  try {
    TTempState temp(*this, dsCalcFields);
    // Cleared first, so a lookup without a result stays null instead of keeping the value of an
    // earlier record in this buffer.
    ClearCalcFields(buffer);
    CalculateFields(buffer);
  } catch (...) {
    calcBuffer_ = saved;
    throw;
  }
  calcBuffer_ = saved;
}

void TDataSet::CalculateFields(TRecordBuffer buffer) {
  for (auto& f : fields_) {
    if (f->FieldKind() != fkLookup || !f->LookupDataSet || !f->LookupDataSet->Active()) continue;
    std::vector<TField*> keys;
    GetFieldList(keys, f->KeyFields);
    bool anyNull = false;
    std::vector<TVariant> values;
    for (TField* k : keys) {
      values.push_back(k->Value());
      anyNull = anyNull || values.back().IsEmptyOrNull();
    }
    // A null in the key matches nothing, and the field stays null without a search.
    if (anyNull || keys.empty()) continue;
    TVariant key = values.size() == 1 ? values[0] : TVariant::Array(values);
    TVariant result = f->LookupDataSet->Lookup(f->LookupKeyFields, key, f->LookupResultField);
    if (!result.IsEmptyOrNull()) f->SetValue(result);
  }
  // Runs after the lookups, so the handler can use their results. AutoCalcFields turns off the
  // handler but not the lookups.
  if (AutoCalcFields && OnCalcFields) OnCalcFields(*this);
}

void TDataSet::InitRecord(TRecordBuffer buffer) {
  InternalInitRecord(buffer);
  ClearCalcFields(buffer);
  SetBookmarkFlag(buffer, bfInserted);
}

void TDataSet::DoOnNewRecord() {
  if (OnNewRecord) OnNewRecord(*this);
}

void TDataSet::CheckRequiredFields() {
  for (auto& f : fields_) {
    // Read-only fields are passed over, as the user could not fill them in.
    if (f->FieldKind() != fkData || !f->Required() || f->ReadOnly()) continue;
    if (f->IsNull()) {
      // Sent before the error, so a control can take the focus to the field the message names.
      DataEvent(deFocusControl, reinterpret_cast<intptr_t>(f.get()));
      DatabaseError(DataSetMessages::kFieldRequired, {f->DisplayName()});
    }
  }
}

void TDataSet::InternalPost() { CheckRequiredFields(); }

// ---- Buffers

void TDataSet::FreeBuffers() {
  for (TRecordBuffer& b : buffers_) FreeRecordBuffer(b);
  buffers_.clear();
  bufferCount_ = 0;
}

// Forgets the loaded rows but keeps the memory. -1 in currentRecord_ means the cursor stands on no
// buffer's record, and both end flags together mark an empty window.
void TDataSet::ClearBuffers() {
  recordCount_ = 0;
  activeRecord_ = 0;
  currentRecord_ = -1;
  bof_ = true;
  eof_ = true;
}

// Counts the record in buffers_[0] as the one loaded row, active and under the cursor.
void TDataSet::ActivateBuffers() {
  recordCount_ = 1;
  activeRecord_ = 0;
  currentRecord_ = 0;
  bof_ = false;
  eof_ = false;
}

void TDataSet::UpdateBufferCount() {
  if (!IsCursorOpen()) return;
  // At least one row is kept even without links, for code that only reads fields.
  int count = 1;
  for (TDataSource* s : dataSources_)
    for (TDataLink* l : s->Links()) count = std::max(count, l->BufferCount());
  SetBufferCount(count);
}

// Keeps count rows and one spare buffer. The spare, at index recordCount_, takes the next record
// read, so a failed read spoils no row on show.
void TDataSet::SetBufferCount(int count) {
  if (count == bufferCount_) return;
  if (count > bufferCount_) {
    // Growing keeps every buffer where it is, so an edit in progress stays.
    while (static_cast<int>(buffers_.size()) < count + 1) buffers_.push_back(AllocRecordBuffer());
    bufferCount_ = count;
    if (state_ == dsBrowse && recordCount_ > 0) {
      GetNextRecords();
      // Rows still missing because the end was reached are filled from before the first row.
      GetPriorRecords();
      DataEvent(deDataSetChange, 0);
    }
    return;
  }
  // Shrinking only while browsing: the records are read again around the
  // current one.
  if (state_ != dsBrowse && state_ != dsOpening && state_ != dsInactive) return;
  // The cursor goes to the active record while its buffer still exists, since Resync reads from
  // wherever the cursor stands.
  UpdateCursorPos();
  bool hadRecords = recordCount_ > 0;
  while (static_cast<int>(buffers_.size()) > count + 1) {
    FreeRecordBuffer(buffers_.back());
    buffers_.pop_back();
  }
  bufferCount_ = count;
  ClearBuffers();
  if (hadRecords) Resync(0);
}

// Allocates the same number of buffers anew, as is needed once the record size has changed. The
// loaded rows are gone and must be read again.
void TDataSet::RecreateBuffers() {
  int count = bufferCount_;
  FreeBuffers();
  ClearBuffers();
  if (count > 0) {
    while (static_cast<int>(buffers_.size()) < count + 1) buffers_.push_back(AllocRecordBuffer());
    bufferCount_ = count;
  }
}

// Moves only the pointer in the list; the record's bytes stay where they are.
void TDataSet::MoveBuffer(int curIndex, int newIndex) {
  if (curIndex == newIndex) return;
  TRecordBuffer b = buffers_[curIndex];
  buffers_.erase(buffers_.begin() + curIndex);
  buffers_.insert(buffers_.begin() + newIndex, b);
}

// Puts the cursor on the record of a buffer, unless it is known to be there. A row inserted into
// an empty set or appended has no place of its own yet, so its flag sends the cursor to the start
// or the end.
void TDataSet::SetCurrentRecord(int index) {
  if (currentRecord_ == index) return;
  TRecordBuffer b = buffers_[index];
  switch (GetBookmarkFlag(b)) {
    case bfCurrent: case bfInserted: InternalSetToRecord(b); break;
    case bfBOF: InternalFirst(); break;
    case bfEOF: InternalLast(); break;
  }
  currentRecord_ = index;
}

void TDataSet::UpdateCursorPos() {
  if (recordCount_ > 0) SetCurrentRecord(activeRecord_);
}

bool TDataSet::GetNextRecord() {
  TGetMode mode = gmNext;
  if (recordCount_ > 0) {
    SetCurrentRecord(recordCount_ - 1);
    // An inserted row flagged bfCurrent carries the bookmark of the record below it, so that
    // record itself is read and not the one after.
    if (state_ == dsInsert && currentRecord_ == activeRecord_ && GetBookmarkFlag(ActiveBuffer()) == bfCurrent)
      mode = gmCurrent;
  }
  bool ok = GetRecord(buffers_[recordCount_], mode, true) == grOK;
  if (ok) {
    if (recordCount_ == 0) ActivateBuffers();
    else if (recordCount_ < bufferCount_) ++recordCount_;
    else MoveBuffer(0, recordCount_);
    currentRecord_ = recordCount_ - 1;
  } else {
    // The failed read may have moved the cursor, so it is no longer taken to stand on a known row.
    CursorPosChanged();
  }
  return ok;
}

bool TDataSet::GetPriorRecord() {
  if (recordCount_ > 0) SetCurrentRecord(0);
  bool ok = GetRecord(buffers_[recordCount_], gmPrior, true) == grOK;
  if (ok) {
    if (recordCount_ == 0) {
      ActivateBuffers();
    } else {
      // The new record goes to the front. In a window with room, activeRecord_ grows with it to
      // stay on its record; in a full one the last row becomes the spare, and the same index means
      // the record before.
      MoveBuffer(recordCount_, 0);
      if (recordCount_ < bufferCount_) {
        ++recordCount_;
        ++activeRecord_;
      }
    }
    currentRecord_ = 0;
  } else {
    CursorPosChanged();
  }
  return ok;
}

int TDataSet::GetNextRecords() {
  int n = 0;
  while (recordCount_ < bufferCount_ && GetNextRecord()) ++n;
  return n;
}

int TDataSet::GetPriorRecords() {
  int n = 0;
  while (recordCount_ < bufferCount_ && GetPriorRecord()) ++n;
  return n;
}

// Reads the window again around the cursor and tells the links. The caller must have placed the
// cursor first.
void TDataSet::Resync(unsigned mode) {
  if (buffers_.empty()) return;
  TRecordBuffer temp = buffers_[recordCount_];
  // With rmExact the record itself must exist, or an error is raised. Otherwise the next one takes
  // its place, then the one before, and with neither the window is empty; after a delete the
  // following record thus becomes current.
  if (mode & rmExact) {
    CursorPosChanged();
    if (GetRecord(temp, gmCurrent, true) != grOK) DatabaseError(DataSetMessages::kRecordNotFound);
  } else if (GetRecord(temp, gmCurrent, false) != grOK && GetRecord(temp, gmNext, false) != grOK &&
             GetRecord(temp, gmPrior, false) != grOK) {
    ClearBuffers();
    DataEvent(deDataSetChange, 0);
    return;
  }
  // The number of rows to read above the record: 4 of 9 with rmCenter, otherwise as many as
  // before, so that the row on show does not jump.
  int count = (mode & rmCenter) ? (bufferCount_ - 1) / 2 : activeRecord_;
  MoveBuffer(recordCount_, 0);
  ActivateBuffers();
  try {
    while (count > 0 && GetPriorRecord()) --count;
    GetNextRecords();
    // Near the end too few rows follow, and earlier ones fill the window.
    GetPriorRecords();
  } catch (...) {
    DataEvent(deDataSetChange, 0);
    throw;
  }
  DataEvent(deDataSetChange, 0);
}

// ---- Navigation

void TDataSet::First() {
  CheckBrowseMode();
  DoBeforeScroll();
  // Without this GetNextRecords would go on from the last loaded row instead of from the start.
  ClearBuffers();
  try {
    InternalFirst();
    GetNextRecords();
  } catch (...) {
    bof_ = true;
    DataEvent(deDataSetChange, 0);
    throw;
  }
  // Loading a record has cleared the flag, so it is set after the reading.
  bof_ = true;
  DataEvent(deDataSetChange, 0);
  DoAfterScroll();
}

void TDataSet::Last() {
  CheckBrowseMode();
  DoBeforeScroll();
  ClearBuffers();
  try {
    InternalLast();
    // Each row put in front moves activeRecord_ along, so it ends on the last record: with three
    // rows of A to E the window is C D E and row 2 is active.
    GetPriorRecords();
  } catch (...) {
    eof_ = true;
    DataEvent(deDataSetChange, 0);
    throw;
  }
  eof_ = true;
  DataEvent(deDataSetChange, 0);
  DoAfterScroll();
}

// Moves by distance records and returns how many it really moved, negative going back. Running off
// an end sets bof_ or eof_ and stays on the last record reached.
int TDataSet::MoveBy(int distance) {
  CheckBrowseMode();
  int result = 0;
  if ((distance > 0 && !eof_) || (distance < 0 && !bof_)) {
    bof_ = false;
    eof_ = false;
    int oldRecordCount = recordCount_;
    int scrollCount = 0;
    DoBeforeScroll();
    auto finish = [&] {
      if (recordCount_ != oldRecordCount) DataEvent(deDataSetChange, 0);
      else DataEvent(deDataSetScroll, scrollCount);
    };
    try {
      while (distance > 0) {
        if (activeRecord_ < recordCount_ - 1) {
          ++activeRecord_;
        } else {
          // A window with room only grows and nothing scrolls; a full one shifts by a row for each
          // record read.
          int i = recordCount_ < bufferCount_ ? 0 : 1;
          if (GetNextRecord()) {
            scrollCount -= i;
            // After growth the new row lies below the active one; in a full window the active
            // index already points to it.
            if (activeRecord_ < recordCount_ - 1) ++activeRecord_;
          } else {
            eof_ = true;
            break;
          }
        }
        --distance;
        ++result;
      }
      while (distance < 0) {
        if (activeRecord_ > 0) {
          --activeRecord_;
        } else {
          int i = recordCount_ < bufferCount_ ? 0 : 1;
          if (GetPriorRecord()) {
            scrollCount += i;
            if (activeRecord_ > 0) --activeRecord_;
          } else {
            bof_ = true;
            break;
          }
        }
        ++distance;
        --result;
      }
    } catch (...) {
      // Rows may have moved before the failure, so the links are told before the error goes on.
      finish();
      throw;
    }
    finish();
    DoAfterScroll();
  }
  return result;
}

// Only the rows loaded in the window, not the size of the table; RecNo gives -1 for a position it
// does not know.
int TDataSet::RecordCount() { return recordCount_; }
int TDataSet::RecNo() { return -1; }

// Returns an empty bookmark when there is no active record or the row is not a stored one, as with
// a new record. Callers must test for that before going back to it.
TBookmarkData TDataSet::Bookmark() {
  TBookmarkData bm;
  if (!Active() || !ActiveBuffer() || (recordCount_ == 0 && state_ != dsInsert)) return bm;
  if (GetBookmarkFlag(ActiveBuffer()) != bfCurrent) return bm;
  bm.resize(BookmarkSize());
  GetBookmarkData(ActiveBuffer(), bm.data());
  return bm;
}

void TDataSet::SetBookmark(const TBookmarkData& bookmark) {
  CheckBrowseMode();
  if (bookmark.size() != BookmarkSize()) DatabaseError(DataSetMessages::kRecordNotFound);
  DoBeforeScroll();
  InternalGotoBookmark(bookmark.data());
  // Exact, because landing on a neighbour would pass for the record asked for.
  Resync(rmExact | rmCenter);
  DoAfterScroll();
}

void TDataSet::Refresh() {
  CheckBrowseMode();
  // With the cursor on the active record, Resync finds it again after the refresh, or a neighbour
  // when it is gone.
  UpdateCursorPos();
  if (BeforeRefresh) BeforeRefresh(*this);
  InternalRefresh();
  Resync(0);
  if (AfterRefresh) AfterRefresh(*this);
}

// ---- Editing

void TDataSet::CheckBrowseMode() {
  CheckActive();
  DataEvent(deCheckBrowseMode, 0);
  switch (state_) {
    case dsEdit:
    case dsInsert:
      // Controls hand over what was typed but not yet stored, which may set modified_. It must
      // therefore come before the choice between posting and cancelling.
      UpdateRecord();
      if (modified_) Post();
      else Cancel();
      break;
    case dsSetKey:
      Post();
      break;
    default:
      break;
  }
}

void TDataSet::UpdateRecord() {
  if (!IsEditState(state_) && state_ != dsSetKey) DatabaseError(DataSetMessages::kNotEditing);
  DataEvent(deUpdateRecord, 0);
}

// Runs the operation until it succeeds or the handler gives up. daFail, also the default without a
// handler, passes the error on, daAbort turns it into EAbort, and anything else tries again.
// Errors other than EDatabaseError go straight through.
void TDataSet::CheckOperation(const std::function<void()>& operation, const TDataSetErrorEvent& errorEvent) {
  for (;;) {
    try {
      operation();
      return;
    } catch (const EDatabaseError& e) {
      TDataAction action = daFail;
      if (errorEvent) errorEvent(*this, e, action);
      if (action == daFail) throw;
      if (action == daAbort) throw EAbort();
    }
  }
}

void TDataSet::Edit() {
  if (IsEditState(state_)) return;
  // There is no record to edit in an empty set, so a new one is started.
  if (recordCount_ == 0) {
    Insert();
    return;
  }
  CheckBrowseMode();
  if (!GetCanModify()) DatabaseError(DataSetMessages::kDataSetReadOnly);
  if (BeforeEdit) BeforeEdit(*this);
  // Comes before the change of state, so a record that cannot be edited leaves the dataset
  // browsing.
  CheckOperation([this] { InternalEdit(); }, OnEditError);
  GetCalcFields(ActiveBuffer());
  SetState(dsEdit);
  DataEvent(deRecordChange, 0);
  if (AfterEdit) AfterEdit(*this);
}

// The steps Insert and Append share before they touch the buffers: a pending edit is settled
// first, and a handler can stop the insert by throwing while nothing has changed.
void TDataSet::BeginInsertAppend() {
  CheckBrowseMode();
  if (!GetCanModify()) DatabaseError(DataSetMessages::kDataSetReadOnly);
  if (BeforeInsert) BeforeInsert(*this);
  DoBeforeScroll();
  InsertStarting();
}

void TDataSet::EndInsertAppend() {
  SetState(dsInsert);
  try {
    DoOnNewRecord();
  } catch (...) {
    // A failing OnNewRecord gives the insert up: the state goes back to browsing and the rows are
    // read again without the new one.
    UpdateCursorPos();
    SetState(dsBrowse);
    Resync(0);
    throw;
  }
  // Defaults set by OnNewRecord do not count as changes, so leaving an untouched new record
  // cancels it instead of posting it.
  modified_ = false;
  DataEvent(deDataSetChange, 0);
  if (AfterInsert) AfterInsert(*this);
  DoAfterScroll();
}

void TDataSet::Insert() {
  BeginInsertAppend();
  // Taken before the buffers move, as the new row then stands in the place of this record.
  TBookmarkData oldCurrent = Bookmark();
  // The spare buffer becomes the new row and pushes the active one down: A B with B active turns
  // into A, new, B. In a full window the last row becomes the spare.
  MoveBuffer(recordCount_, activeRecord_);
  TRecordBuffer buffer = ActiveBuffer();
  InitRecord(buffer);
  if (recordCount_ == 0) SetBookmarkFlag(buffer, bfBOF);
  else if (!oldCurrent.empty()) SetBookmarkData(buffer, oldCurrent.data());
  if (recordCount_ < bufferCount_) ++recordCount_;
  InternalInsert();
  EndInsertAppend();
}

void TDataSet::Append() {
  BeginInsertAppend();
  ClearBuffers();
  TRecordBuffer buffer = buffers_[0];
  InitRecord(buffer);
  // The flag sends the cursor to the end, so GetPriorRecords fills the rows above with the last
  // records of the set.
  SetBookmarkFlag(buffer, bfEOF);
  recordCount_ = 1;
  bof_ = false;
  GetPriorRecords();
  InternalLast();
  EndInsertAppend();
}

void TDataSet::Post() {
  UpdateRecord();
  // UpdateRecord also accepts dsSetKey, for which there is nothing to post here.
  if (!IsEditState(state_)) return;
  DataEvent(deCheckBrowseMode, 0);
  if (BeforePost) BeforePost(*this);
  // On failure the state stays dsEdit or dsInsert, so the user can correct the record and post
  // again.
  CheckOperation([this] { InternalPost(); }, OnPostError);
  SetState(dsBrowse);
  // The stored record may differ from the buffer or sort elsewhere, so the window is read again.
  Resync(0);
  if (AfterPost) AfterPost(*this);
}

void TDataSet::Cancel() {
  if (!IsEditState(state_)) return;
  DataEvent(deCheckBrowseMode, 0);
  if (BeforeCancel) BeforeCancel(*this);
  try {
    UpdateCursorPos();
    InternalCancel();
  } catch (...) {
    // Even when cancelling fails the dataset goes back to browsing. A second error from reading is
    // dropped in favour of the first.
    SetState(dsBrowse);
    try {
      Resync(0);
    } catch (...) {
    }
    throw;
  }
  SetState(dsBrowse);
  Resync(0);
  if (AfterCancel) AfterCancel(*this);
}

void TDataSet::Delete() {
  CheckActive();
  // A new record is not stored yet, so cancelling it is all there is to delete.
  if (state_ == dsInsert || state_ == dsSetKey) {
    Cancel();
    return;
  }
  if (recordCount_ == 0) DatabaseError(DataSetMessages::kDataSetEmpty);
  DataEvent(deCheckBrowseMode, 0);
  if (BeforeDelete) BeforeDelete(*this);
  DoBeforeScroll();
  CheckOperation(
      [this] {
        // Inside the operation, so a retry puts the cursor back on the record first.
        UpdateCursorPos();
        InternalDelete();
      },
      OnDeleteError);
  SetState(dsBrowse);
  Resync(0);
  if (AfterDelete) AfterDelete(*this);
  DoAfterScroll();
}

// Values go to the fields by position, and those beyond the last field are ignored. An empty
// variant leaves what OnNewRecord has set, while Null clears the field.
void TDataSet::InsertRecord(const std::vector<TVariant>& values) {
  Insert();
  for (size_t i = 0; i < values.size() && i < fields_.size(); ++i)
    if (!values[i].IsEmpty()) fields_[i]->SetValue(values[i]);
  Post();
}

void TDataSet::AppendRecord(const std::vector<TVariant>& values) {
  Append();
  for (size_t i = 0; i < values.size() && i < fields_.size(); ++i)
    if (!values[i].IsEmpty()) fields_[i]->SetValue(values[i]);
  Post();
}

// ---- Controls and events

void TDataSet::DisableControls() {
  if (disableCount_ == 0) {
    // Noted by the outermost call only; EnableControls compares with it to see whether the links
    // missed a change of state.
    disableState_ = state_;
    eventHeld_ = false;
  }
  ++disableCount_;
}

void TDataSet::EnableControls() {
  if (disableCount_ == 0) return;
  // Calls nest: the links hear again only when the last one is undone. A call too many is ignored
  // above.
  if (--disableCount_ > 0) return;
  if (state_ != disableState_) DataEvent(deUpdateState, 0);
  // However many events were held back, one deDataSetChange makes the links read everything again.
  if (state_ != dsInactive && eventHeld_) DataEvent(deDataSetChange, 0);
  eventHeld_ = false;
}

void TDataSet::DataEvent(TDataEvent event, intptr_t info) {
  if (event == deFieldChange) {
    auto* field = reinterpret_cast<TField*>(info);
    // Only data fields make a record worth posting. The flag is set before the test for disabled
    // controls, so it holds for edits made then too.
    if (field && field->FieldKind() == fkData) modified_ = true;
    if (calcFieldsSize_ > 0 && AutoCalcFields && IsEditState(state_) && field && field->FieldKind() == fkData)
      GetCalcFields(ActiveBuffer());
  }
  // These three go through even while controls are disabled: posting depends on links handing over
  // their data, and details on settling their own edits.
  if (disableCount_ > 0 && event != deUpdateRecord && event != deCheckBrowseMode && event != deFocusControl) {
    eventHeld_ = true;
    return;
  }
  for (TDataSource* s : std::vector<TDataSource*>(dataSources_)) s->DataEvent(event, info);
}

void TDataSet::AddDataSource(TDataSource* source) { dataSources_.push_back(source); }

void TDataSet::RemoveDataSource(TDataSource* source) {
  dataSources_.erase(std::remove(dataSources_.begin(), dataSources_.end(), source), dataSources_.end());
  // Without this source's links fewer rows may be needed.
  if (Active()) UpdateBufferCount();
}
