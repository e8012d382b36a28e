#pragma once
// Reading and writing the value images held in a node's Value buffer, for
// the conversion, operator, evaluator and optimiser files of db/expr.
//
// Images are little-endian: the engine's stored records are, and every host
// this builds for is, so an image is copied byte for byte.
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "db/base/Currency.h"
#include "db/base/EZEFTAREngineError.h"
#include "db/base/NumberConversions.h"

#include "db/expr/ExpToken.h"
#include "db/expr/ExpressionTree.h"

static_assert(std::endian::native == std::endian::little,
              "value images are copied as native integers");

template <typename T>
T ReadImage(const uint8_t* Value) {
  T v;
  std::memcpy(&v, Value, sizeof v);
  return v;
}

template <typename T>
void WriteImage(uint8_t* Value, T v) {
  std::memcpy(Value, &v, sizeof v);
}

template <typename T>
T GetValue(const TExpToken& Node) {
  if (Node.ValueCapacity < int32_t(sizeof(T))) return T{};
  return ReadImage<T>(Node.Value);
}

// Writes v at the start of the node's buffer (grown when needed); ValueSize
// is left to the caller.
template <typename T>
void PutValue(TExpToken& Node, T v) {
  Node.SetBufferSize(int64_t(sizeof(T)));
  WriteImage(Node.Value, v);
}

// The node's value as a zero-terminated text: a terminator is added after
// ValueSize bytes when none stands within them, so that no text routine can
// read past the buffer.
const char* TerminatedText(TExpToken& Node);
// Length of that text.
size_t TextLength(TExpToken& Node);
// Replaces the node's value by Text and its terminator; ValueSize becomes
// the length + 1.
void SetTextValue(TExpToken& Node, std::string_view Text);
// Zero-fills the node's ValueSize bytes and flags it NULL.
void SetNullValue(TExpToken& Node);

// The currency value of a BCD image; nullopt for a damaged image or one
// beyond the currency range, where the caller must not raise.
inline std::optional<TCurrency> TryBcdToCurrency(const uint8_t* Bcd) {
  try {
    return BcdToCurrency(Bcd);
  } catch (const EZEFTAREngineError&) {
    return std::nullopt;
  }
}

// Holds a node taken from the pool and gives it back on every path, so that
// an error raised half-way through an evaluation loses nothing.
struct TTokenReleaser {
  void operator()(TExpToken* Node) const { ReleaseExpToken(Node); }
};
using TTokenHolder = std::unique_ptr<TExpToken, TTokenReleaser>;

// Holds a whole tree and frees it on every path.
struct TExprTreeReleaser {
  void operator()(TExpToken* Node) const { FreeExpressionTree(Node); }
};
using TExprTreeHolder = std::unique_ptr<TExpToken, TExprTreeReleaser>;
