#!/usr/bin/env bash
# Installs what the cross build and the Wine test run need, and unpacks the
# third-party sources into the dependency cache. Safe to run again.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
deps="${OSTREL_DEPS:-$repo/.deps}"

packages=(
  g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev cmake make
  libz-mingw-w64-dev googletest
  wine wine64 xvfb xauth libgl1-mesa-dri
  dpkg-dev xz-utils python3
  openssl osslsigncode
)

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

# Source packages need a deb-src entry beside the deb entry of the same archive.
src_list=/etc/apt/sources.list.d/ostrel-src.sources
need_update=0
if [ ! -f "$src_list" ] && ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ && ! grep -qs '^deb-src' /etc/apt/sources.list 2>/dev/null; then
  src=$(grep -rls '^Types: *deb$' /etc/apt/sources.list.d/*.sources 2>/dev/null | head -n 1 || true)
  if [ -n "$src" ]; then
    sed 's/^Types: *deb$/Types: deb-src/' "$src" | "${sudo_cmd[@]}" tee "$src_list" >/dev/null
  else
    grep -hs '^deb ' /etc/apt/sources.list /etc/apt/sources.list.d/*.list | sed 's/^deb /deb-src /' |
      "${sudo_cmd[@]}" tee /etc/apt/sources.list.d/ostrel-src.list >/dev/null
  fi
  need_update=1
fi

if [ ${#missing[@]} -gt 0 ] || [ $need_update -eq 1 ] || [ ! -f "$deps/.fetched" ]; then
  "${sudo_cmd[@]}" apt-get update -qq
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

fetch_source() { # name, tarball glob, target folder
  local name=$1 glob=$2 target=$3
  [ -d "$deps/$target" ] && return 0
  mkdir -p "$deps/download"
  # A version can be listed by one archive yet be missing there; try each.
  local ok=0 v
  for v in "" $(apt-cache showsrc "$name" 2>/dev/null | sed -n 's/^Version: //p' | sort -u); do
    if (cd "$deps/download" && apt-get source --download-only -qq "$name${v:+=$v}" >/dev/null 2>&1); then ok=1; break; fi
  done
  [ $ok -eq 1 ] || { echo "setup: cannot fetch the source package $name" >&2; return 1; }
  local tarball
  tarball=$(ls "$deps"/download/$glob | head -n 1)
  mkdir -p "$deps/$target.tmp"
  tar -xf "$tarball" -C "$deps/$target.tmp" --strip-components=1
  mv "$deps/$target.tmp" "$deps/$target"
}
fetch_source imgui 'imgui_1.86*.orig.tar.*' imgui
fetch_source zlib 'zlib_*.orig.tar.*' zlib
touch "$deps/.fetched"

# A 64-bit Wine prefix, made on the virtual display so that its desktop
# can draw; the debugger is turned off so that a crashing child ends.
[ -f "${WINEPREFIX:-$HOME/.wine}/system.reg" ] || echo "setup: creating the Wine prefix"
source "$(dirname "${BASH_SOURCE[0]}")/wine_env.sh"
# A prefix whose first start was cut short lacks the registered system
# classes (the imaging component among them); bring it up to date.
wic='HKCR\CLSID\{cacaf262-9370-4615-a13b-9f5539da4c0a}'
if ! wine reg query "$wic" >/dev/null 2>&1; then
  echo "setup: completing the Wine prefix"
  wine wineboot -u >/dev/null 2>&1 </dev/null || true
  for _ in $(seq 1 120); do wine reg query "$wic" >/dev/null 2>&1 && break; sleep 1; done
  wine reg query "$wic" >/dev/null 2>&1 || { echo "setup: the Wine prefix is incomplete" >&2; exit 1; }
fi
wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Auto /t REG_SZ /d 0 /f >/dev/null 2>&1 || true
wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger /t REG_SZ /d '' /f >/dev/null 2>&1 || true
echo "setup: ready (dependencies in $deps)"
