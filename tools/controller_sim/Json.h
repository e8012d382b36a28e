#pragma once
// The JSON values of the simulator's state files and control lines, read
// and written through nlohmann-json. Numbers are doubles (integers exact up
// to 2^53); object members keep the order they were written in.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class EJsonError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TJson {
 public:
  enum class TKind { Null, Bool, Number, String, Array, Object };
  using TMembers = std::vector<std::pair<std::string, TJson>>;

  TJson() = default;
  TJson(bool b) : Kind_(TKind::Bool), Bool_(b) {}
  TJson(int v) : Kind_(TKind::Number), Number_(v) {}
  TJson(int64_t v) : Kind_(TKind::Number), Number_(static_cast<double>(v)) {}
  TJson(double v) : Kind_(TKind::Number), Number_(v) {}
  TJson(std::string s) : Kind_(TKind::String), String_(std::move(s)) {}
  TJson(const char* s) : Kind_(TKind::String), String_(s) {}
  static TJson Array() { return TJson(TKind::Array); }
  static TJson Object() { return TJson(TKind::Object); }

  TKind Kind() const { return Kind_; }
  bool IsNull() const { return Kind_ == TKind::Null; }
  bool IsArray() const { return Kind_ == TKind::Array; }
  bool IsObject() const { return Kind_ == TKind::Object; }
  double Number() const { return Number_; }

  // The typed readers throw EJsonError naming `what` when the value has
  // another kind (or, for AsInt, is not a whole number in range).
  bool AsBool(std::string_view what = "value") const;
  int64_t AsInt(std::string_view what = "value", int64_t min = INT64_MIN / 2,
                int64_t max = INT64_MAX / 2) const;
  const std::string& AsString(std::string_view what = "value") const;
  const std::vector<TJson>& Items(std::string_view what = "value") const;
  const TMembers& Members(std::string_view what = "value") const;

  // Object member or nullptr.
  const TJson* Find(std::string_view key) const;
  // Adds or replaces a member of an object.
  TJson& Set(std::string key, TJson value);
  // Appends to an array.
  TJson& Push(TJson value);

  static TJson Parse(std::string_view text);
  // Pretty-printed with two-space indents.
  std::string Dump() const;

 private:
  explicit TJson(TKind kind) : Kind_(kind) {}

  TKind Kind_ = TKind::Null;
  bool Bool_ = false;
  double Number_ = 0;
  std::string String_;
  std::vector<TJson> Items_;
  TMembers Members_;
};
