/*
 * Converts text between Windows-1252 and Unicode, one character at a time. Win1252ToUnicode and
 * UnicodeToWin1252 hold the whole mapping and share one table, indexed in one direction and
 * searched in the other. The string functions only split or build UTF-16 units and UTF-8 sequences
 * around them, and put '?' where no byte exists.
 */
#include "db/base/Win1252.h"

#include <array>
#include <cstdint>

namespace {

// 0x80..0x9F, the only range where the code page differs from Latin-1.
constexpr char16_t kHighControls[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// Three bytes are enough because the highest character the code page yields is 0x2122. For example
// 0x20AC becomes E2 82 AC.
void AppendUtf8(std::string& out, char32_t ch) {
  if (ch < 0x80) {
    out += char(ch);
  } else if (ch < 0x800) {
    out += char(0xC0 | (ch >> 6));
    out += char(0x80 | (ch & 0x3F));
  } else {
    out += char(0xE0 | (ch >> 12));
    out += char(0x80 | ((ch >> 6) & 0x3F));
    out += char(0x80 | (ch & 0x3F));
  }
}

char EncodeOrQuestionMark(char32_t ch) {
  unsigned char byte;
  return UnicodeToWin1252(ch, byte) ? char(byte) : '?';
}

}  // namespace

char32_t Win1252ToUnicode(unsigned char byte) {
  return byte >= 0x80 && byte <= 0x9F ? kHighControls[byte - 0x80] : char32_t(byte);
}

// Characters 0x80 to 0x9F are looked up like those above 0xFF: 0x81 is in the table and gives byte
// 0x81, while 0x80 is not and gives false. 0x20AC stands at index 0 and gives byte 0x80. On false,
// byte is left untouched.
bool UnicodeToWin1252(char32_t ch, unsigned char& byte) {
  if (ch < 0x80 || (ch >= 0xA0 && ch <= 0xFF)) {
    byte = static_cast<unsigned char>(ch);
    return true;
  }
  for (int i = 0; i < 32; ++i) {
    if (kHighControls[i] == ch) {
      byte = static_cast<unsigned char>(0x80 + i);
      return true;
    }
  }
  return false;
}

std::u16string Win1252ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  // The loop variable is unsigned so that bytes from 0x80 up do not turn negative where char is
  // signed.
  for (unsigned char c : text) out += char16_t(Win1252ToUnicode(c));
  return out;
}

std::string Utf16ToWin1252(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    // Both halves of a pair are consumed together, so one character gives one '?' and not two.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      ++i;  // a character beyond the basic plane: never in the code page
      out += '?';
    } else {
      out += EncodeOrQuestionMark(unit);  // lone surrogates have no byte either
    }
  }
  return out;
}

std::string Win1252ToUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) AppendUtf8(out, Win1252ToUnicode(c));
  return out;
}

std::string Utf8ToWin1252(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    // Length 0 marks a byte that cannot start a sequence: 0x80 to 0xC1 and 0xF5 up. As 0xC0 and
    // 0xC1 could start only over-long forms, two-byte sequences need no check for them below.
    int length = 0;
    char32_t ch = 0;
    if (lead < 0x80) {
      length = 1, ch = lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2, ch = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3, ch = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4, ch = lead & 0x07;
    }
    // A sequence cut off by the end of the text is malformed, and this test also keeps the loop
    // below from reading past it.
    bool valid = length > 0 && i + length <= text.size();
    for (int k = 1; valid && k < length; ++k) {
      const unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) valid = false;
      else ch = (ch << 6) | (next & 0x3F);
    }
    // Over-long forms and surrogates are malformed, not characters.
    if (valid && ((length == 3 && ch < 0x800) || (length == 4 && (ch < 0x10000 || ch > 0x10FFFF)) ||
                  (ch >= 0xD800 && ch <= 0xDFFF)))
      valid = false;
    if (!valid) {
      out += '?';
      ++i;
      continue;
    }
    out += EncodeOrQuestionMark(ch);
    i += length;
  }
  return out;
}
