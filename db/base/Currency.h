#pragma once
#include <cstdint>

// A currency value: a signed 64-bit integer counting 1/10,000 units, so 3.04
// is 30400. Server versions and money fields are kept this way.
using TCurrency = int64_t;
constexpr TCurrency kCurrencyScale = 10000;
