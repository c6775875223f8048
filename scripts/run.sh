#!/usr/bin/env bash
# The main job: builds everything, then runs the simulated game under Wine and
# Xvfb with the add-on beside it as its d3d11.dll for a fixed number of frames
# (OSTREL_FRAMES, default 120). The game folder out/ (OSTREL_OUT) keeps the
# picture of the last frame and whatever the add-on writes there.
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${OSTREL_BUILD:-$repo/build}"
out="${OSTREL_OUT:-$repo/out}"
frames="${OSTREL_FRAMES:-120}"
bash "$repo/scripts/build.sh"
mkdir -p "$out"
cp "$build/gamesim.exe" "$build/d3d11.dll" "$out/"
source "$repo/scripts/wine_env.sh"
cd "$out"
rm -f last_frame.png
wine gamesim.exe --frames "$frames" --shot last_frame.png
echo "run: picture of the last frame: $out/last_frame.png"
echo "run: game folder with the add-on (its files go under addons/ostrel): $out"
