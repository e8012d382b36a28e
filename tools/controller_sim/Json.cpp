#include "tools/controller_sim/Json.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {
[[noreturn]] void Fail(std::string_view what, const char* expected) {
  throw EJsonError(std::string(what) + " must be " + expected);
}

class TReader {
 public:
  explicit TReader(std::string_view text) : Text_(text) {}

  TJson Document() {
    TJson v = Value(0);
    SkipSpace();
    if (Pos_ != Text_.size()) Error("unexpected text after the value");
    return v;
  }

 private:
  static constexpr int kMaxDepth = 64;

  [[noreturn]] void Error(const std::string& what) const {
    throw EJsonError("JSON: " + what + " at offset " + std::to_string(Pos_));
  }
  void SkipSpace() {
    while (Pos_ < Text_.size() && (Text_[Pos_] == ' ' || Text_[Pos_] == '\t' ||
                                   Text_[Pos_] == '\n' || Text_[Pos_] == '\r'))
      ++Pos_;
  }
  bool Eat(char c) {
    SkipSpace();
    if (Pos_ < Text_.size() && Text_[Pos_] == c) {
      ++Pos_;
      return true;
    }
    return false;
  }
  void Expect(char c) {
    if (!Eat(c)) Error(std::string("expected '") + c + "'");
  }
  bool Word(std::string_view w) {
    if (Text_.substr(Pos_, w.size()) != w) return false;
    Pos_ += w.size();
    return true;
  }

  TJson Value(int depth) {
    if (depth > kMaxDepth) Error("nesting too deep");
    SkipSpace();
    if (Pos_ >= Text_.size()) Error("unexpected end");
    char c = Text_[Pos_];
    if (c == '{') return ObjectValue(depth);
    if (c == '[') return ArrayValue(depth);
    if (c == '"') return TJson(String());
    if (Word("true")) return TJson(true);
    if (Word("false")) return TJson(false);
    if (Word("null")) return TJson();
    if (c == '-' || (c >= '0' && c <= '9')) return NumberValue();
    Error("unexpected character");
  }

  TJson ObjectValue(int depth) {
    Expect('{');
    TJson obj = TJson::Object();
    if (Eat('}')) return obj;
    do {
      SkipSpace();
      if (Pos_ >= Text_.size() || Text_[Pos_] != '"') Error("expected a member name");
      std::string key = String();
      Expect(':');
      obj.Set(std::move(key), Value(depth + 1));
    } while (Eat(','));
    Expect('}');
    return obj;
  }

  TJson ArrayValue(int depth) {
    Expect('[');
    TJson arr = TJson::Array();
    if (Eat(']')) return arr;
    do arr.Push(Value(depth + 1));
    while (Eat(','));
    Expect(']');
    return arr;
  }

  TJson NumberValue() {
    size_t start = Pos_;
    if (Text_[Pos_] == '-') ++Pos_;
    auto digits = [&] {
      size_t from = Pos_;
      while (Pos_ < Text_.size() && Text_[Pos_] >= '0' && Text_[Pos_] <= '9') ++Pos_;
      if (Pos_ == from) Error("malformed number");
    };
    digits();
    if (Pos_ < Text_.size() && Text_[Pos_] == '.') ++Pos_, digits();
    if (Pos_ < Text_.size() && (Text_[Pos_] == 'e' || Text_[Pos_] == 'E')) {
      ++Pos_;
      if (Pos_ < Text_.size() && (Text_[Pos_] == '+' || Text_[Pos_] == '-')) ++Pos_;
      digits();
    }
    std::string number(Text_.substr(start, Pos_ - start));
    return TJson(std::strtod(number.c_str(), nullptr));
  }

  unsigned Hex4() {
    if (Pos_ + 4 > Text_.size()) Error("short \\u escape");
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = Text_[Pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= c - '0';
      else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
      else Error("bad \\u escape");
    }
    return v;
  }

  static void PutUtf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  std::string String() {
    ++Pos_;  // the opening quote
    std::string out;
    for (;;) {
      if (Pos_ >= Text_.size()) Error("unterminated string");
      char c = Text_[Pos_++];
      if (c == '"') return out;
      if (static_cast<unsigned char>(c) < 0x20) Error("control character in string");
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (Pos_ >= Text_.size()) Error("unterminated string");
      switch (char e = Text_[Pos_++]) {
        case '"': case '\\': case '/': out.push_back(e); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          unsigned cp = Hex4();
          if (cp >= 0xD800 && cp < 0xDC00 && Word("\\u")) {
            unsigned low = Hex4();
            if (low < 0xDC00 || low > 0xDFFF) Error("bad surrogate pair");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          PutUtf8(out, cp);
          break;
        }
        default: Error("bad escape");
      }
    }
  }

  std::string_view Text_;
  size_t Pos_ = 0;
};

void Quote(std::string& out, const std::string& s) {
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}
}  // namespace

bool TJson::AsBool(std::string_view what) const {
  if (Kind_ != TKind::Bool) Fail(what, "true or false");
  return Bool_;
}

int64_t TJson::AsInt(std::string_view what, int64_t min, int64_t max) const {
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

const TJson* TJson::Find(std::string_view key) const {
  for (const auto& [k, v] : Members_)
    if (k == key) return &v;
  return nullptr;
}

TJson& TJson::Set(std::string key, TJson value) {
  if (Kind_ != TKind::Object) throw EJsonError("JSON: members belong to objects");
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

TJson TJson::Parse(std::string_view text) { return TReader(text).Document(); }

std::string TJson::Dump() const {
  std::string out;
  DumpTo(out, 0);
  out.push_back('\n');
  return out;
}

void TJson::DumpTo(std::string& out, int indent) const {
  switch (Kind_) {
    case TKind::Null: out += "null"; return;
    case TKind::Bool: out += Bool_ ? "true" : "false"; return;
    case TKind::Number: {
      char buf[32];
      if (std::floor(Number_) == Number_ && std::fabs(Number_) < 1e15)
        std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(Number_));
      else
        std::snprintf(buf, sizeof buf, "%.17g", Number_);
      out += buf;
      return;
    }
    case TKind::String: Quote(out, String_); return;
    case TKind::Array: {
      bool flat = true;
      for (const TJson& v : Items_) flat &= !v.IsArray() && !v.IsObject();
      out.push_back('[');
      for (size_t i = 0; i < Items_.size(); ++i) {
        if (i) out.push_back(',');
        if (flat) {
          if (i) out.push_back(' ');
        } else {
          out += "\n" + std::string(indent + 2, ' ');
        }
        Items_[i].DumpTo(out, indent + 2);
      }
      if (!flat && !Items_.empty()) out += "\n" + std::string(indent, ' ');
      out.push_back(']');
      return;
    }
    case TKind::Object: {
      out.push_back('{');
      for (size_t i = 0; i < Members_.size(); ++i) {
        out += i ? ",\n" : "\n";
        out += std::string(indent + 2, ' ');
        Quote(out, Members_[i].first);
        out += ": ";
        Members_[i].second.DumpTo(out, indent + 2);
      }
      if (!Members_.empty()) out += "\n" + std::string(indent, ' ');
      out.push_back('}');
      return;
    }
  }
}
