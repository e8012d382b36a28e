#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test. Extra arguments go to ctest
# (for example: scripts/test.sh -L settings). Then every fuzz target runs
# for QV_FUZZ_SECONDS (default 8; 0 skips them, as does a ctest selection).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
build="$root/build/asan"
export CCACHE_BASEDIR="$root"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON -DQV_BUILD_BENCH=ON -DQV_LINE_TABLES_ONLY=ON >/dev/null
cmake --build "$build" -j "$(nproc)"
cd "$build"
ctest --output-on-failure -j "$(nproc)" "$@"
fuzzSeconds=${QV_FUZZ_SECONDS:-8}
if [ $# -eq 0 ] && [ "$fuzzSeconds" -gt 0 ]; then
  "$root/scripts/fuzz.sh" "$fuzzSeconds"
fi
