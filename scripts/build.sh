#!/usr/bin/env bash
# Configures and builds everything into build/ (set-up first when needed).
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
deps="${OSTREL_DEPS:-$repo/.deps}"
build="${OSTREL_BUILD:-$repo/build}"
if [ ! -f "$deps/.fetched" ] || ! command -v x86_64-w64-mingw32-g++-posix >/dev/null || ! command -v wine >/dev/null; then
  bash "$repo/scripts/setup.sh"
fi
cmake -S "$repo" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTREL_DEPS="$deps" >/dev/null
cmake --build "$build" -j "${OSTREL_JOBS:-$(nproc)}"
