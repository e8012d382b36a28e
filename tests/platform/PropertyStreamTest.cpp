// Properties kept in a form resource: the parameter list as bytes (every
// value kind, random lists round-tripped, damaged data refused with the
// list untouched) and the list of defined properties a component writes
// and reads back.
#include <gtest/gtest.h>

#include <random>

#include "platform/DataSet.h"
#include "platform/Filer.h"

namespace {

// One parameter for each kind of value, with extremes where they matter: the lowest 64-bit
// integer, the highest word and a very large double.
TParams Sample() {
  TParams p;
  p.CreateParam(ftString, "Name").Value = TVariant::String("Ann O'Neil");
  p.CreateParam(ftInteger, "Id").Value = TVariant::Integer(-42);
  p.CreateParam(ftSmallint, "Small").Value = TVariant::Smallint(-7);
  p.CreateParam(ftWord, "W").Value = TVariant::Word(65535);
  p.CreateParam(ftLargeint, "Big").Value = TVariant::Int64(INT64_MIN);
  p.CreateParam(ftFloat, "F").Value = TVariant::Double(-1.25e300);
  p.CreateParam(ftFloat, "S").Value = TVariant::Single(0.5f);
  p.CreateParam(ftCurrency, "Money").Value = TVariant::CurrencyScaled(123456789);
  p.CreateParam(ftBoolean, "Flag").Value = TVariant::Boolean(true);
  p.CreateParam(ftDateTime, "StartDate").Value = TVariant::Date(45003.75);
  // The length is given because the text holds zero bytes, at which a plain literal would end.
  p.CreateParam(ftBlob, "Bin").Value = TVariant::String(std::string("\0\x01\xff\0", 4));
  // Longer than 65535, so a length kept in 16 bits would not survive.
  p.CreateParam(ftMemo, "Memo", ptInputOutput).Value = TVariant::OleStr(std::string(70000, 'm'));
  p.CreateParam(ftDate, "Unset").Value = TVariant::Null();
  // Keeps the value it was created with, while "Unset" above is set to null; the two kinds must
  // not be confused on reading.
  p.CreateParam(ftUnknown, "Untyped");
  p.CreateParam(ftInteger, "Several").Value =
      TVariant::Array({TVariant::Integer(1), TVariant::String("two"), TVariant::Array({TVariant::Null()})});
  p[0].Bound = true;
  return p;
}

TEST(ParamsBytes, EveryKindOfValueComesBackAsItWas) {
  TParams original = Sample();
  TParams copy;
  copy.LoadFromBytes(original.SaveToBytes());
  ASSERT_EQ(copy.Count(), original.Count());
  for (int i = 0; i < original.Count(); ++i) {
    SCOPED_TRACE(original[i].Name);
    EXPECT_EQ(copy[i].Name, original[i].Name);
    EXPECT_EQ(copy[i].DataType, original[i].DataType);
    EXPECT_EQ(copy[i].ParamType, original[i].ParamType);
    EXPECT_EQ(copy[i].Bound, original[i].Bound);
    // The kind is compared on its own, so that a value which comes back equal but as another kind
    // is noticed.
    EXPECT_EQ(copy[i].Value.VarType(), original[i].Value.VarType());
    EXPECT_TRUE(copy[i].Value == original[i].Value);
  }
  EXPECT_TRUE(copy == original);
  TParams empty;
  // Loading replaces the list instead of adding to it: the fifteen parameters are gone afterwards.
  copy.LoadFromBytes(empty.SaveToBytes());
  EXPECT_EQ(copy.Count(), 0);
}

TEST(ParamsBytes, RandomListsRoundTrip) {
  // A fixed seed gives the same lists in every run, so a failing round can be repeated.
  std::mt19937 rng(1915);
  auto pick = [&](int n) { return static_cast<int>(rng() % n); };
  // A lambda cannot name itself, so it is passed in as self. The return type has to be written out
  // because the body calls itself before a return could settle it.
  auto randomValue = [&](auto& self, int depth) -> TVariant {
    // Arrays are drawn only at depths 0 and 1. At depth 2 the choice stops at 7, which ends the
    // recursion.
    switch (pick(depth < 2 ? 9 : 8)) {
      case 0: return TVariant();
      case 1: return TVariant::Null();
      case 2: return TVariant::Integer(static_cast<int32_t>(rng()));
      case 3: return TVariant::Int64((static_cast<int64_t>(rng()) << 32) | rng());
      // An integer divided by 7 is always finite; a NaN would not compare equal to itself and
      // would fail the round trip for no reason.
      case 4: return TVariant::Double(static_cast<double>(static_cast<int32_t>(rng())) / 7.0);
      case 5: return TVariant::Date(pick(80000) + pick(1000) / 1000.0);
      case 6: return TVariant::Boolean(pick(2) != 0);
      case 7: {
        std::string s(pick(40), '\0');
        for (char& c : s) c = static_cast<char>(rng());
        return TVariant::String(s);
      }
      default: {
        std::vector<TVariant> items(pick(4));
        for (TVariant& item : items) item = self(self, depth + 1);
        return TVariant::Array(items);
      }
    }
  };
  for (int round = 0; round < 300; ++round) {
    TParams list;
    for (int i = pick(8); i > 0; --i) {
      std::string name(pick(12) + 1, 'a');
      for (char& c : name) c = static_cast<char>('a' + pick(26));
      // Field type and value are drawn apart from each other, so a parameter may hold a value that
      // does not suit its type. The plus one lets the last enumerator be drawn too.
      TParam& p = list.CreateParam(static_cast<TFieldType>(pick(ftFMTBcd + 1)), name,
                                   static_cast<TParamType>(pick(ptResult + 1)));
      p.Value = randomValue(randomValue, 0);
      p.Bound = pick(2) != 0;
    }
    TParams copy;
    copy.LoadFromBytes(list.SaveToBytes());
    ASSERT_TRUE(copy == list) << "round " << round;
  }
}

TEST(ParamsBytes, DamagedDataIsRefusedAndTheListStaysAsItWas) {
  const std::string good = Sample().SaveToBytes();
  TParams kept;
  kept.CreateParam(ftInteger, "Kept").Value = TVariant::Integer(1);
  const TParams before = kept;
  // Cut anywhere: refused.
  for (size_t n = 0; n < good.size(); n += (n < 400 ? 1 : 997)) {
    // Every length up to 400 is tried, then steps of 997, since most of the data is the long memo
    // text. The cut at 0 shows that empty data is refused as well.
    EXPECT_THROW(kept.LoadFromBytes(good.substr(0, n)), EReadError) << "cut at " << n;
    ASSERT_TRUE(kept == before);
  }
  struct Case {
    const char* what;
    std::string data;
    std::string error;
  };
  // The start of a list with one parameter: format 1, a count of 1, the name length 1 and the name
  // P.
  std::string oneParam;
  AppendU8(oneParam, 1);
  AppendU32(oneParam, 1);
  AppendU8(oneParam, 1);
  oneParam += 'P';
  // Completes that parameter with its type, parameter type, bound flag and value kind, so that a
  // case can spoil one of them and leave the rest valid.
  auto with = [&](uint8_t type, uint8_t paramType, uint8_t bound, uint16_t kind, const std::string& rest = {}) {
    std::string d = oneParam;
    AppendU8(d, type);
    AppendU8(d, paramType);
    AppendU8(d, bound);
    AppendU16(d, kind);
    return d + rest;
  };
  // Claims 4294967295 parameters and holds none. The count has to be checked against the data that
  // is left before it is relied on.
  std::string hugeCount;
  AppendU8(hugeCount, 1);
  AppendU32(hugeCount, 0xFFFFFFFF);
  std::string hugeText;
  AppendU32(hugeText, 0x7FFFFFFF);
  std::string deepArray;
  // Forty arrays of one item each, inside the one the case itself opens. No innermost value
  // follows, so the depth must be refused before the reader reaches the end of the data.
  for (int i = 0; i < 40; ++i) {
    AppendU16(deepArray, varArray | varVariant);
    AppendU32(deepArray, 1);
  }
  const Case cases[] = {
      {"an unknown format", std::string("\x02\0\0\0\0", 5), "Error reading the parameters: the data is of an unknown format"},
      {"bytes after the end", good + "x", "Error reading the parameters: the data goes on after its end"},
      {"a count beyond the data", hugeCount, "Error reading the parameters: the data ends early"},
      {"an unknown field type", with(200, 1, 0, varNull),
       "Error reading the parameters: the data gives parameter P an unknown field type"},
      {"an unknown parameter type", with(ftString, 9, 0, varNull),
       "Error reading the parameters: the data gives parameter P an unknown parameter type"},
      {"an unknown bound flag", with(ftString, 1, 7, varNull),
       "Error reading the parameters: the data gives parameter P an unknown bound flag"},
      {"an unknown value kind", with(ftString, 1, 0, varDispatch),
       "Error reading the parameters: the data holds a value of unknown kind 9"},
      {"a text longer than the data", with(ftString, 1, 0, varString, hugeText),
       "Error reading the parameters: the data ends early"},
      {"arrays nested too deep", with(ftString, 1, 0, varArray | varVariant, std::string("\1\0\0\0", 4) + deepArray),
       "Error reading the parameters: the data nests arrays too deep"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      kept.LoadFromBytes(c.data);
      // Reached only when the damaged data was accepted. An exception of another type is not
      // caught and fails the test too.
      ADD_FAILURE() << "accepted";
    } catch (const EReadError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    EXPECT_TRUE(kept == before);
  }
  // Bytes changed at random: refused or read, never more.
  std::mt19937 rng(77);
  // The first 600 bytes end inside the memo text or before it, so most rounds meet cut data
  // besides the three changed bytes. Each round loads into a new list.
  for (int round = 0; round < 2000; ++round) {
    std::string d = good.substr(0, 600);
    for (int k = 0; k < 3; ++k) d[rng() % d.size()] = static_cast<char>(rng());
    TParams p;
    try {
      p.LoadFromBytes(d);
    } catch (const EReadError&) {
    }
  }
}

// An interface value has no form as bytes, so writing fails with a message that names the
// parameter, rather than leaving data which cannot be read.
TEST(ParamsBytes, AValueOfAKindThatCannotBeKeptIsRefusedOnWriting) {
  TParams p;
  p.CreateParam(ftInteger, "Iface").Value = TVariant::OfKind(varUnknown);
  try {
    p.SaveToBytes();
    ADD_FAILURE() << "written";
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "Parameter 'Iface' has a value that cannot be stored");
  }
}

// A component with two defined properties, one written only when set.
class TTwoProperties : public TComponent {
 public:
  using TComponent::TComponent;
  // Serves both directions: the filer gets a function to take a value, one to give it, and whether
  // there is anything to write.
  void DefineProperties(TFiler& filer) override {
    filer.DefineBinaryProperty("Blob", [this](const std::string& v) { blob = v; }, [this] { return blob; },
                               !blob.empty());
    // With an ancestor, the note is written when it differs from the ancestor's, even if it is
    // empty; without one, when it is not empty. The cast needs an ancestor of this same class.
    filer.DefineBinaryProperty("Note", [this](const std::string& v) { note = v; }, [this] { return note; },
                               filer.Ancestor() ? note != static_cast<const TTwoProperties*>(filer.Ancestor())->note
                                                : !note.empty());
  }
  std::string blob, note;
};

TEST(DefinedProperties, WrittenAndReadBackAndDamageIsRefused) {
  TTwoProperties a(nullptr);
  // Seven bytes, with a zero first and a byte that is not text last; the length keeps the leading
  // zero from ending the value.
  a.blob = std::string("\0bytes\xff", 7);
  a.note = "hello";
  const std::string data = WriteDefinedProperties(a);
  TTwoProperties b(nullptr);
  ReadDefinedProperties(b, data);
  EXPECT_EQ(b.blob, a.blob);
  EXPECT_EQ(b.note, "hello");
  // Equal to the ancestor's: not written; nothing set: only the end.
  EXPECT_EQ(WriteDefinedProperties(a, &b).find("Note"), std::string::npos);
  TTwoProperties empty(nullptr);
  EXPECT_EQ(WriteDefinedProperties(empty), std::string(1, '\0'));

  struct Case {
    const char* what;
    std::string data;
    std::string error;
  };
  // Drops the end byte of the first copy, so the reader goes on into the second and meets Blob
  // again.
  std::string twice = data.substr(0, data.size() - 1) + data;
  // A property is a length byte, its name, a 4-byte value length and the value; a zero byte ends
  // the list. Blob's name and length fill 9 bytes, so cutting at 10 leaves one of its seven value
  // bytes.
  const Case cases[] = {
      {"no end", data.substr(0, data.size() - 1), "Error reading the form data: the data ends early"},
      {"a value cut short", data.substr(0, 10), "Error reading the form data: the data of property Blob ends early"},
      {"a property twice", twice, "Error reading the form data: the data holds property Blob twice"},
      {"bytes after the end", data + "x", "Error reading the form data: the data goes on after its end"},
      {"a property nobody defines", std::string("\x05Other\0\0\0\0\0", 11),
       "Error reading the form data: property Other does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new component for each case, so values read before a refusal do not carry over.
    TTwoProperties t(nullptr);
    try {
      ReadDefinedProperties(t, c.data);
      ADD_FAILURE() << "accepted";
    } catch (const EReadError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

}  // namespace
