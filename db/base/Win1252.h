#pragma once
// Engine strings are Windows-1252 bytes. These convert them to and from the
// Unicode forms used at the edges (UTF-16 for Qt, UTF-8 for settings and
// files). A character that Windows-1252 cannot hold becomes '?'; a malformed
// UTF-8 or UTF-16 sequence becomes one '?' per bad unit.
#include <string>
#include <string_view>

// The Unicode character of a Windows-1252 byte. The five bytes the code page
// leaves undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D) map to the C1 controls of
// the same number, so every byte survives a round trip.
char32_t Win1252ToUnicode(unsigned char byte);
// The byte of a Unicode character; false when the code page has none.
bool UnicodeToWin1252(char32_t ch, unsigned char& byte);

std::u16string Win1252ToUtf16(std::string_view text);
std::string Utf16ToWin1252(std::u16string_view text);
std::string Win1252ToUtf8(std::string_view text);
std::string Utf8ToWin1252(std::string_view text);
