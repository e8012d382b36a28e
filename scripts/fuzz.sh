#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer (a build of only the
# libraries without Qt, in build/fuzz) and runs each for a while.
#   scripts/fuzz.sh [seconds per target] [target ...]
# Seeds are written afresh by the project's own writers (qv_fuzz_seeds); the
# corpus each target grows is kept in build/fuzz/corpus/<target>, and inputs
# that fail are saved in build/fuzz/findings/. Exits non-zero when a target
# found a failure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-300}
[ $# -gt 0 ] && shift
build="$root/build/fuzz"
export CCACHE_BASEDIR="$root"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_SANITIZE=ON \
  -DQV_BUILD_GUI=OFF -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCH=OFF -DQV_BUILD_FUZZ=ON -DQV_LINE_TABLES_ONLY=ON >/dev/null
all=(fuzz_table_files fuzz_filter_text fuzz_expression_tree fuzz_sql_script fuzz_remote_reply
     fuzz_controller_frames fuzz_settings fuzz_language_file fuzz_ini_file fuzz_jpeg fuzz_backup_archive)
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=("${all[@]}")
cmake --build "$build" -j "$(nproc)" --target qv_fuzz_seeds "${targets[@]}"
seeds="$build/seeds"
rm -rf "$seeds"
"$build/fuzz/qv_fuzz_seeds" "$seeds"
mkdir -p "$build/findings"
# Each target is one process on one core for its full time; as many run at
# once as there are cores (QV_FUZZ_JOBS to choose), so the phase takes its
# seconds times the rounds rather than times the targets.
jobs=${QV_FUZZ_JOBS:-$(nproc)}
[ "$jobs" -ge 1 ] || jobs=1
declare -A running=()
failed=()
# A run stopped part way ends the targets it started, by their pids.
trap 'for p in "${!running[@]}"; do kill "$p" 2>/dev/null || true; done' EXIT
report() {  # <pid> <exit status>: the target that ended, its figures or failure
  local pid=$1 status=$2 t=${running[$1]}
  unset "running[$pid]"
  local name=${t#fuzz_}
  echo "== $t for ${seconds}s"
  if [ "$status" -ne 0 ]; then
    failed+=("$t")
    tail -n 40 "$build/$name.log"
  else
    grep -E '^(stat::number_of_executed_units|Done)' "$build/$name.log" || true
  fi
}
for t in "${targets[@]}"; do
  while [ ${#running[@]} -ge "$jobs" ]; do
    ended= status=0
    wait -n -p ended "${!running[@]}" || status=$?
    report "$ended" "$status"
  done
  name=${t#fuzz_}
  corpus="$build/corpus/$name"
  mkdir -p "$corpus" "$seeds/$name"
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$build/fuzz/$t" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$build/findings/$name-" "$corpus" "$seeds/$name" 2>"$build/$name.log" &
  running[$!]=$t
done
for pid in "${!running[@]}"; do
  status=0
  wait "$pid" || status=$?
  report "$pid" "$status"
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "Fuzz targets that found a failure: ${failed[*]} (inputs in $build/findings)"
  exit 1
fi
