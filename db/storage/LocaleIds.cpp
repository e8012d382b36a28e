/*
 * Looks up the low 16 bits as a language, then the high 16 bits among the sort orders listed for
 * that language.
 */
#include "db/storage/LocaleIds.h"

#include <algorithm>

#include "db/base/Languages.h"

bool IsLocaleInstalled(uint32_t localeId) {
  int position = IndexOfLanguageId(static_cast<uint16_t>(localeId));
  if (position < 0) return false;
  uint16_t sortId = static_cast<uint16_t>(localeId >> 16);
  auto orders = GetSortOrderNames(position);
  return std::any_of(orders.begin(), orders.end(),
                     [&](const auto& order) { return order.second == sortId; });
}
