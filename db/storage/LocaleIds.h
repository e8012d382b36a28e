#pragma once
// Locale ids as the table headers and the collation know them: a language id
// (sub-language << 10 | primary language) with a sort id above it.
#include <cstdint>

// sortId << 16 | languageId.
constexpr uint32_t MakeLocaleId(uint16_t languageId, uint16_t sortId) {
  return uint32_t(sortId) << 16 | languageId;
}
// (sub & 255) << 10 | (primary & 255).
constexpr uint16_t MakeLanguageId(uint16_t primary, uint16_t sub) {
  return static_cast<uint16_t>((sub & 255) << 10 | (primary & 255));
}
// True when the collation can compare in that locale: a listed language with
// one of its sort orders.
bool IsLocaleInstalled(uint32_t localeId);
