#!/usr/bin/env bash
# The main job: builds everything, then runs the simulated game under Wine and
# Xvfb with the add-on beside it as its d3d11.dll, playing the scripted sample
# fight (sim/scenarios/sample.txt) to its end. The add-on starts up inside the
# game and leaves its log file in the game folder's addons/ostrel/ostrel.log,
# which is printed and checked for the start-up lines. Its settings file is
# written beforehand so that it saves the fight (saving on, into the game
# folder's ostrel.cbtlogs): the ".zevtc" it wrote is printed. Then the same fight's
# combat code runs in sample_fight.exe, which leaves a combat log. The folder
# out/ (OSTREL_OUT) is the game folder: it keeps the picture of the last frame,
# the add-on's folder, and under out/sample_fight that fight's log file and
# combat log.
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${OSTREL_BUILD:-$repo/build}"
out="${OSTREL_OUT:-$repo/out}"
bash "$repo/scripts/build.sh"
mkdir -p "$out"
cp "$build/gamesim.exe" "$build/d3d11.dll" "$build/sample_fight.exe" "$out/"
cp "$repo/sim/scenarios/sample.txt" "$out/"
source "$repo/scripts/wine_env.sh"
cd "$out"
rm -f last_frame.png
rm -rf ostrel.cbtlogs
# The sample's map is a PvE map and its fight lasts longer than the shortest
# one saved; only saving is off by default. Plain ANSI lines are read as well
# as UTF-16 ones.
mkdir -p addons/ostrel
# The first Area Stats window is shown by default; the first Area Buffs window
# is opened beside it, the log window on the squad's combat channel, the
# metrics window in the top right corner and the Area Graphs window beside the
# log. The toolkit's layout file keeps the windows apart.
printf '[session]\r\nboss_encounter_saving=1\r\nboss_encounter_path=%s\r\n' "$(winepath -w "$out")" \
  > addons/ostrel/ostrel.ini
# No update checks: the main job asks no server (this build would ask only a
# loopback one, and only when OSTREL_TEST_UPDATE_LOCATION names it).
printf 'check_version3=0\r\ncheck_version3_ext=0\r\ncheck_version3_lang=0\r\n' >> addons/ostrel/ostrel.ini
printf '[panel_log]\r\nvisible=1\r\nparams=AAAAAAIAAAAAAAAAAAAAAAAAAAA=\r\n' >> addons/ostrel/ostrel.ini
printf '[panel_metrics]\r\nvisible=1\r\nsubpage=1\r\na=256\r\n' >> addons/ostrel/ostrel.ini
printf '[panel_options]\r\nvisible=0\r\n' >> addons/ostrel/ostrel.ini
# The Area Graphs window in the lower right quarter: damage out and in and
# the coverage of buff 740 received, stacked.
printf '[panel_squad]\r\nvisible=1\r\nparams=%s\r\n' \
  "AAEAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAABAADkAgAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA" \
  >> addons/ostrel/ostrel.ini
printf '[panel_bufftable0]\r\nvisible=65792\r\n' >> addons/ostrel/ostrel.ini
printf '[Window][###chcli0]\r\nPos=10,10\r\nCollapsed=0\r\n[Window][###bufftable0]\r\nPos=430,130\r\nCollapsed=0\r\n[Window][###ostrel_example]\r\nPos=430,40\r\nSize=220,80\r\nCollapsed=0\r\n[Window][###log]\r\nPos=690,300\r\nSize=560,225\r\nCollapsed=0\r\n[Window][###squad]\r\nPos=690,535\r\nSize=560,235\r\nCollapsed=0\r\n' \
  > addons/ostrel/ostrel_imgui.ini
# A details window on the first row's player, opened by a click on its name
# in the Area Stats window. It needs more room than the game's 800 x 600: the
# game's window is made 1260 x 780 at once (within the display), the details
# window stands in the lower left quarter and the log in the lower right.
printf '[Window][###detail0]\r\nPos=10,385\r\nSize=670,390\r\nCollapsed=0\r\n' >> addons/ostrel/ostrel_imgui.ini
details_click=(--resize 1:1260x780 --cursor 150:70:43 --send 153:0x201:1:0 --send 156:0x202:0:0
  --cursor 170:1000:200)
# The example extension, found in the game folder; the second DLL it adds and
# removes itself lies in a folder of its own, where discovery does not look.
mkdir -p ostrel_example
cp "$build/ostrel_example.dll" .
cp "$build/ostrel_example_helper.dll" ostrel_example/
rm -f ostrel_example.txt
wine gamesim.exe --scenario sample.txt "${details_click[@]}" --shot last_frame.png
echo "run: the sample scenario played to its end"
echo "run: picture of the last frame: $out/last_frame.png"
echo "run: game folder with the add-on (its files go under addons/ostrel): $out"
log="$out/addons/ostrel/ostrel.log"
echo "run: the add-on's log file: $log"
sed 's/^/run:   /' "$log"
status=0
for line in "info: build " "info: as proxy " "info: detected wine "; do
  grep -q "$line" "$log" || { echo "run: the add-on's log lacks \"$line\""; status=1; }
done
if grep -q "couldn't find one or more" "$log"; then
  echo "run: the add-on did not find every pattern in the game"; status=1
fi
record="$out/ostrel_example.txt"
if [ -f "$record" ]; then
  echo "run: the example extension's record file: $record"
  grep -m1 '^init' "$record" | sed 's/^/run:   /' || true
  grep -m1 '^frame' "$record" | sed 's/^/run:   /' || true
  grep -m1 '^game tick' "$record" | sed 's/^/run:   /' || true
  echo "run:   $(grep -c '^area event: .* event 1 ' "$record" || true) squad-wide combat events, $(grep -c '^local event: .* event 1 ' "$record" || true) local ones; the first between two agents:"
  tr -d '\r' < "$record" | grep -m3 '^area event: .* event 1 src "[^"]\+" [0-9]* dst "[^"]\+"' | sed 's/^/run:   /' || true
  tail -1 "$record" | sed 's/^/run:   /'
else
  echo "run: the example extension wrote no record file"; status=1
fi
saved="$(find ostrel.cbtlogs -name '*.zevtc' 2>/dev/null || true)"
if [ -n "$saved" ]; then
  echo "$saved" | sed "s|^|run: combat log the add-on saved in the game: $out/|"
else
  echo "run: the add-on saved no combat log of the sample fight"; status=1
fi
rm -rf sample_fight
mkdir -p sample_fight
wine sample_fight.exe sample_fight
echo "run: log file of the sample fight: $out/sample_fight/ostrel.log"
find sample_fight -name '*.zevtc' -printf "run: combat log of the sample fight: $out/%p\n"
exit $status
