#!/usr/bin/env bash
# Builds everything and runs every test program under Wine through CTest.
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${OSTREL_BUILD:-$repo/build}"
bash "$repo/scripts/build.sh"
source "$repo/scripts/wine_env.sh"
cd "$build"
ctest --output-on-failure --no-tests=error -j "${OSTREL_JOBS:-$(nproc)}" --timeout 600 "$@"
