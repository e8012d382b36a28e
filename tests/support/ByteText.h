#pragma once
// Byte strings written and shown as hex, so that a failing frame test
// prints "04 08 03 ..." rather than control characters.
#include <cstdio>
#include <sstream>
#include <string>
#include <string_view>

inline std::string Bytes(std::string_view hex) {
  std::string out;
  std::istringstream in{std::string(hex)};
  std::string tok;
  while (in >> tok) out.push_back(static_cast<char>(std::stoul(tok, nullptr, 16)));
  return out;
}

inline std::string Hex(std::string_view bytes) {
  std::string out;
  char buf[4];
  for (unsigned char c : bytes) {
    std::snprintf(buf, sizeof buf, out.empty() ? "%02X" : " %02X", c);
    out += buf;
  }
  return out;
}
