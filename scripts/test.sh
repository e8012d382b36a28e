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
# The libraries compile in batches of eight sources, as the tests do, which
# takes the most off a build from nothing (CI's); an edit then recompiles its
# source's batch, so QV_LIBRARY_UNITY_BATCH=0 suits a build folder kept for
# editing.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON -DQV_BUILD_BENCH=ON -DQV_LINE_TABLES_ONLY=ON \
  -DQV_LIBRARY_UNITY_BATCH="${QV_LIBRARY_UNITY_BATCH:-8}" >/dev/null
cmake --build "$build" -j "$(nproc)"
cd "$build"
ctest --output-on-failure -j "$(nproc)" "$@"
fuzzSeconds=${QV_FUZZ_SECONDS:-8}
if [ $# -eq 0 ] && [ "$fuzzSeconds" -gt 0 ]; then
  "$root/scripts/fuzz.sh" "$fuzzSeconds"
fi
