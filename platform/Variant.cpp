/*
 * Converts and compares tagged values according to their kind. Ordinals, booleans and scaled
 * currency share the integer payload, floats and dates the double, and both string kinds the text,
 * so each conversion tests the kind before it picks a payload.
 */
#include "platform/Variant.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

bool TVariant::IsOrdinal() const {
  switch (type_) {
    case varSmallint: case varInteger: case varBoolean: case varShortInt:
    case varByte: case varWord: case varLongWord: case varInt64:
      return true;
    default:
      return false;
  }
}

int64_t TVariant::AsInt64() const {
  if (IsOrdinal()) return i_;
  // Currency drops its fraction toward zero (19999, that is 1.9999, gives 1), while the floats
  // below round to nearest, with halves away from zero.
  if (type_ == varCurrency) return i_ / 10000;
  if (IsFloat()) return static_cast<int64_t>(std::llround(d_));
  if (IsString()) {
    size_t used = 0;
    int64_t v = std::stoll(s_, &used, 10);
    // stoll stops at the first character it can't use, so "12x" would pass as 12 without this
    // length check.
    if (used != s_.size()) throw std::invalid_argument("'" + s_ + "' is not a valid integer value");
    return v;
  }
  if (IsEmpty()) return 0;
  throw std::invalid_argument("Could not convert variant to integer");
}

bool TVariant::AsBoolean() const {
  if (IsString()) return s_ == "True" || s_ == "true" || s_ == "TRUE" || (s_ != "0" && !s_.empty() && s_ != "False" && s_ != "false");
  // The second test catches fractions that round to zero: 0.3 becomes 0 as an integer but still
  // counts as true.
  return AsInt64() != 0 || (IsFloat() && d_ != 0);
}

double TVariant::AsDouble() const {
  if (IsFloat()) return d_;
  if (type_ == varCurrency) return static_cast<double>(i_) / 10000.0;
  if (IsOrdinal() || IsEmpty()) return static_cast<double>(i_);
  if (IsString()) return std::stod(s_);
  throw std::invalid_argument("Could not convert variant to double");
}

std::string TVariant::AsString() const {
  if (IsString()) return s_;
  if (IsEmptyOrNull()) return "";
  if (type_ == varBoolean) return i_ ? "True" : "False";
  if (IsOrdinal()) return std::to_string(i_);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.15g", AsDouble());
  return buf;
}

bool TVariant::operator==(const TVariant& o) const {
  // Kinds must match exactly, so an Integer 1 and a Byte 1 are unequal.
  if (type_ != o.type_) return false;
  if (IsFloat()) return d_ == o.d_;
  if (IsString()) return s_ == o.s_;
  if (IsArray()) return items_ == o.items_;
  return i_ == o.i_;
}
