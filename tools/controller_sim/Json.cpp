#include "tools/controller_sim/Json.h"

#include <cmath>
#include <nlohmann/json.hpp>

// Reading and writing are nlohmann-json's; this file only moves values
// between its documents and the simulator's value tree.

namespace {
using TDocument = nlohmann::ordered_json;

// Deeper nesting than any state file has is refused rather than followed.
constexpr int kMaxDepth = 64;

[[noreturn]] void Fail(std::string_view what, const char* expected) {
  throw EJsonError(std::string(what) + " must be " + expected);
}

// Recurses once per nesting level; Parse has bounded that depth with kMaxDepth before a document
// gets here.
TJson FromDocument(const TDocument& d) {
  switch (d.type()) {
    case nlohmann::json::value_t::null: return TJson();
    case nlohmann::json::value_t::boolean: return TJson(d.get<bool>());
    case nlohmann::json::value_t::number_integer: return TJson(d.get<int64_t>());
    // The parser gives whole numbers without a minus sign this type, so 5 arrives here and -5 in
    // the case above. No TJson constructor takes uint64_t, so the cast picks the double one.
    case nlohmann::json::value_t::number_unsigned: return TJson(static_cast<double>(d.get<uint64_t>()));
    case nlohmann::json::value_t::number_float: return TJson(d.get<double>());
    case nlohmann::json::value_t::string: return TJson(d.get<std::string>());
    case nlohmann::json::value_t::array: {
      TJson a = TJson::Array();
      for (const TDocument& item : d) a.Push(FromDocument(item));
      return a;
    }
    case nlohmann::json::value_t::object: {
      TJson o = TJson::Object();
      for (const auto& [key, value] : d.items()) o.Set(key, FromDocument(value));
      return o;
    }
    default: throw EJsonError("JSON: a value of a kind the simulator does not use");
  }
}

TDocument ToDocument(const TJson& v) {
  switch (v.Kind()) {
    case TJson::TKind::Null: return nullptr;
    case TJson::TKind::Bool: return v.AsBool();
    case TJson::TKind::Number: {
      // Whole numbers are written as integers (exact up to 2^53).
      double n = v.Number();
      // 5.0 goes out as 5, while 2.5 stays a double. The size test also keeps infinity and numbers
      // too large for int64_t away from the cast.
      if (std::floor(n) == n && std::fabs(n) < 9007199254740992.0) return static_cast<int64_t>(n);
      return n;
    }
    case TJson::TKind::String: return v.AsString();
    case TJson::TKind::Array: {
      TDocument a = TDocument::array();
      for (const TJson& item : v.Items()) a.push_back(ToDocument(item));
      return a;
    }
    case TJson::TKind::Object: {
      TDocument o = TDocument::object();
      for (const auto& [key, value] : v.Members()) o[key] = ToDocument(value);
      return o;
    }
  }
  return nullptr;
}
}  // namespace

bool TJson::AsBool(std::string_view what) const {
  if (Kind_ != TKind::Bool) Fail(what, "true or false");
  return Bool_;
}

int64_t TJson::AsInt(std::string_view what, int64_t min, int64_t max) const {
  // 3.0 passes and 3.5 does not; NaN is refused too, as it never equals itself. Checking the range
  // first keeps the cast below defined.
  if (Kind_ != TKind::Number || std::floor(Number_) != Number_ || Number_ < static_cast<double>(min) ||
      Number_ > static_cast<double>(max))
    Fail(what, ("a whole number from " + std::to_string(min) + " to " + std::to_string(max)).c_str());
  return static_cast<int64_t>(Number_);
}

const std::string& TJson::AsString(std::string_view what) const {
  if (Kind_ != TKind::String) Fail(what, "a string");
  return String_;
}

const std::vector<TJson>& TJson::Items(std::string_view what) const {
  if (Kind_ != TKind::Array) Fail(what, "an array");
  return Items_;
}

const TJson::TMembers& TJson::Members(std::string_view what) const {
  if (Kind_ != TKind::Object) Fail(what, "an object");
  return Members_;
}

// Members_ is empty for the other kinds, so a value that is no object gives nullptr, not an error.
// The pointer leads into the vector and may dangle once Set adds another member.
const TJson* TJson::Find(std::string_view key) const {
  for (const auto& [k, v] : Members_)
    if (k == key) return &v;
  return nullptr;
}

TJson& TJson::Set(std::string key, TJson value) {
  if (Kind_ != TKind::Object) throw EJsonError("JSON: members belong to objects");
  // Keys stay unique: a known key gets its new value in its old place, so the order Dump writes
  // does not change.
  for (auto& [k, v] : Members_)
    if (k == key) return v = std::move(value);
  Members_.emplace_back(std::move(key), std::move(value));
  return Members_.back().second;
}

TJson& TJson::Push(TJson value) {
  if (Kind_ != TKind::Array) throw EJsonError("JSON: items belong to arrays");
  Items_.push_back(std::move(value));
  return Items_.back();
}

TJson TJson::Parse(std::string_view text) {
  try {
    TDocument d = TDocument::parse(
        text, [](int depth, TDocument::parse_event_t, TDocument&) {
          // EJsonError is not an nlohmann exception, so it passes the catch below with its text
          // unchanged.
          if (depth > kMaxDepth) throw EJsonError("JSON: nesting too deep");
          return true;
        });
    return FromDocument(d);
  } catch (const TDocument::exception& e) {
    throw EJsonError(std::string("JSON: ") + e.what());
  }
}

std::string TJson::Dump() const { return ToDocument(*this).dump(2); }
