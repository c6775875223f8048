#!/usr/bin/env bash
# The main job: builds the add-on and shows where it is. Once the simulated
# game exists this runs it with the add-on loaded as its d3d11.dll.
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${OSTREL_BUILD:-$repo/build}"
bash "$repo/scripts/build.sh"
echo "add-on: $build/d3d11.dll"
