#!/usr/bin/env bash
# The main job: builds everything, then runs the simulated game under Wine and
# Xvfb with the add-on beside it as its d3d11.dll for a fixed number of frames
# (OSTREL_FRAMES, default 120), then plays the scripted sample fight
# (sim/scenarios/sample.txt) in the simulated game with the add-on beside it,
# then through the same combat code in sample_fight.exe. The folder out/
# (OSTREL_OUT) keeps the picture of the last frame, and under out/sample_fight
# the fight's log file and combat log.
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${OSTREL_BUILD:-$repo/build}"
out="${OSTREL_OUT:-$repo/out}"
frames="${OSTREL_FRAMES:-120}"
bash "$repo/scripts/build.sh"
mkdir -p "$out"
cp "$build/gamesim.exe" "$build/d3d11.dll" "$build/sample_fight.exe" "$out/"
cp "$repo/sim/scenarios/sample.txt" "$out/"
source "$repo/scripts/wine_env.sh"
cd "$out"
rm -f last_frame.png
wine gamesim.exe --frames "$frames" --shot last_frame.png
echo "run: picture of the last frame: $out/last_frame.png"
echo "run: game folder with the add-on (its files go under addons/ostrel): $out"
wine gamesim.exe --scenario sample.txt
echo "run: the sample scenario played to its end"
rm -rf sample_fight
mkdir -p sample_fight
wine sample_fight.exe sample_fight
echo "run: log file of the sample fight: $out/sample_fight/ostrel.log"
find sample_fight -name '*.zevtc' -printf "run: combat log of the sample fight: $out/%p\n"
