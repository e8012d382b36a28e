#!/usr/bin/env bash
# Installs what is missing, builds the program and starts it. On a fresh
# checkout the program creates the site database first (its CREATE word) and
# then shows its login window.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
build="$root/build/release"
export CCACHE_BASEDIR="$root"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"
exe="$build/app/QuorvixVanto"

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "There is no display to show the program's windows on (neither DISPLAY nor WAYLAND_DISPLAY is set)."
  echo "To run it without a screen, on Qt's offscreen platform:"
  echo "  QT_QPA_PLATFORM=offscreen $0"
  exit 1
fi

# The program folder: QUORVIX_HOME, else the build folder of the program.
home="${QUORVIX_HOME:-$build/app}"
if [ ! -d "$home/Data" ]; then
  echo "No site database in $home/Data yet: creating it. Log in as Administrator with the password tulip;"
  echo "the program then asks for a new password."
  exec "$exe" CREATE "$@"
fi
exec "$exe" "$@"
