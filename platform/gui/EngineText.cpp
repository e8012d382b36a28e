/*
 * Converts text between single-byte Windows-1252 and UTF-16. Bytes outside 0x80 to 0x9F equal
 * their Unicode numbers; that range goes through kHigh.
 */
#include "platform/gui/EngineText.h"

namespace {
// 0x80 to 0x9F of Windows-1252; 0 where the code page has no character.
constexpr char16_t kHigh[32] = {0x20AC, 0, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
                                0x2039, 0x0152, 0, 0x017D, 0, 0, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013,
                                0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0, 0x017E, 0x0178};
}  // namespace

QString FromEngineText(const std::string& text) {
  QString out;
  out.reserve(static_cast<qsizetype>(text.size()));
  for (unsigned char c : text) {
    if (c >= 0x80 && c <= 0x9F) out.append(QChar(kHigh[c - 0x80] ? kHigh[c - 0x80] : c));
    else out.append(QChar(c));
  }
  return out;
}

std::string ToEngineText(const QString& text) {
  std::string out;
  out.reserve(static_cast<size_t>(text.size()));
  for (QChar q : text) {
    char16_t u = q.unicode();
    // Bytes without a character keep their own number both ways, so 0x81 becomes U+0081 and
    // returns as 0x81.
    bool unassigned = u >= 0x80 && u <= 0x9F && kHigh[u - 0x80] == 0;
    if (u < 0x80 || (u >= 0xA0 && u <= 0xFF) || unassigned) {
      out += static_cast<char>(u);
      continue;
    }
    char c = '?';
    // The position gives the byte: U+20AC is entry 0, hence 0x80. Zero entries can't match, as
    // U+0000 was handled above.
    for (int i = 0; i < 32; ++i)
      if (kHigh[i] == u) c = static_cast<char>(0x80 + i);
    out += c;
  }
  return out;
}
