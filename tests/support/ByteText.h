#pragma once
// Byte strings written and shown as hex, so that a failing frame test
// prints "04 08 03 ..." rather than control characters.
#include <sstream>
#include <string>
#include <string_view>

#include "comms/Frame.h"

inline std::string Bytes(std::string_view hex) {
  std::string out;
  std::istringstream in{std::string(hex)};
  std::string tok;
  while (in >> tok) out.push_back(static_cast<char>(std::stoul(tok, nullptr, 16)));
  return out;
}

inline std::string Hex(std::string_view bytes) { return HexBytes(bytes); }
