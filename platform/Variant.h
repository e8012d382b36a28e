#pragma once
// A tagged value with the kinds that the program's settings and dataset
// fields distinguish. The kind matters, not only the value: a default of kind
// varByte is read back as an integer, a varDate is stored as an 8-byte double
// while a varDouble is too, and the kinds the settings store cannot hold are
// refused by kind.
#include <cstdint>
#include <string>
#include <vector>

enum TVarType : uint16_t {
  varEmpty = 0x0000,
  varNull = 0x0001,
  varSmallint = 0x0002,
  varInteger = 0x0003,
  varSingle = 0x0004,
  varDouble = 0x0005,
  varCurrency = 0x0006,
  varDate = 0x0007,
  varOleStr = 0x0008,
  varDispatch = 0x0009,
  varError = 0x000A,
  varBoolean = 0x000B,
  varVariant = 0x000C,
  varUnknown = 0x000D,
  varShortInt = 0x0010,
  varByte = 0x0011,
  varWord = 0x0012,
  varLongWord = 0x0013,
  varInt64 = 0x0014,
  varString = 0x0100,
  varTypeMask = 0x0FFF,
  varArray = 0x2000,
  varByRef = 0x4000,
};

class TVariant {
 public:
  TVariant() = default;
  static TVariant Null() { TVariant v; v.type_ = varNull; return v; }
  static TVariant Integer(int32_t i) { return TVariant(varInteger, i); }
  static TVariant Smallint(int16_t i) { return TVariant(varSmallint, i); }
  static TVariant Byte(uint8_t i) { return TVariant(varByte, i); }
  static TVariant ShortInt(int8_t i) { return TVariant(varShortInt, i); }
  static TVariant Word(uint16_t i) { return TVariant(varWord, i); }
  static TVariant LongWord(uint32_t i) { return TVariant(varLongWord, i); }
  static TVariant Int64(int64_t i) { return TVariant(varInt64, i); }
  static TVariant Boolean(bool b) { return TVariant(varBoolean, b ? 1 : 0); }
  static TVariant Double(double d) { TVariant v; v.type_ = varDouble; v.d_ = d; return v; }
  static TVariant Single(float d) { TVariant v; v.type_ = varSingle; v.d_ = d; return v; }
  // Days since 30 December 1899; the fraction is the time of day.
  static TVariant Date(double d) { TVariant v; v.type_ = varDate; v.d_ = d; return v; }
  // Currency keeps a 64-bit integer scaled by 10,000.
  static TVariant CurrencyScaled(int64_t scaled) { return TVariant(varCurrency, scaled); }
  static TVariant String(std::string s) { TVariant v; v.type_ = varString; v.s_ = std::move(s); return v; }
  static TVariant OleStr(std::string s) { TVariant v; v.type_ = varOleStr; v.s_ = std::move(s); return v; }
  static TVariant Array(std::vector<TVariant> items) {
    TVariant v; v.type_ = TVarType(varArray | varVariant); v.items_ = std::move(items); return v;
  }
  // Any other kind with no payload (dispatch, error, unknown, by-reference ...).
  static TVariant OfKind(uint16_t kind) { TVariant v; v.type_ = kind; return v; }

  uint16_t VarType() const { return type_; }
  bool IsEmpty() const { return type_ == varEmpty; }
  bool IsNull() const { return type_ == varNull; }
  bool IsEmptyOrNull() const { return IsEmpty() || IsNull(); }
  bool IsArray() const { return (type_ & varArray) != 0; }
  bool IsString() const { return type_ == varString || type_ == varOleStr; }
  bool IsOrdinal() const;
  bool IsFloat() const { return type_ == varSingle || type_ == varDouble || type_ == varDate; }

  int64_t AsInt64() const;
  int32_t AsInteger() const { return static_cast<int32_t>(AsInt64()); }
  bool AsBoolean() const;
  double AsDouble() const;
  int64_t CurrencyScaledValue() const { return i_; }
  std::string AsString() const;
  const std::vector<TVariant>& Items() const { return items_; }

  bool operator==(const TVariant& o) const;

 private:
  TVariant(uint16_t t, int64_t i) : type_(t), i_(i) {}
  uint16_t type_ = varEmpty;
  int64_t i_ = 0;
  double d_ = 0;
  std::string s_;
  std::vector<TVariant> items_;
};
