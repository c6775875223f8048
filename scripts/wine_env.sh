# Sourced by the scripts that run Windows programs: a virtual display for
# drawing, a quiet 64-bit Wine, and a wineserver kept up in the background.
export WINEARCH=win64 WINEDEBUG=-all
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-d3d11,dxgi=n,b;mscoree,mshtml=}"

# Wine's desktop process binds to the display it first sees and serves every
# later program of the prefix, so the display must exist before any Wine
# program runs. One display is kept per prefix and reused while it lives.
ostrel_prefix="${WINEPREFIX:-$HOME/.wine}"
ostrel_display_file="$ostrel_prefix/.ostrel_display"
ostrel_display_alive() {
  [ -e "/tmp/.X11-unix/X$1" ] && [ -e "/tmp/.X$1-lock" ] &&
    kill -0 "$(tr -d ' ' < "/tmp/.X$1-lock")" 2>/dev/null
}
if [ -z "${DISPLAY:-}" ] && command -v Xvfb >/dev/null; then
  n="$(cat "$ostrel_display_file" 2>/dev/null || true)"
  if [ -z "$n" ] || ! ostrel_display_alive "$n"; then
    # A desktop process started before this display (or on one that died)
    # is bound to nothing: end the prefix's wineserver so that the next
    # program starts a fresh desktop on the new display.
    wineserver -k >/dev/null 2>&1 || true
    for n in $(seq 91 140); do
      [ -e "/tmp/.X$n-lock" ] && continue
      setsid Xvfb ":$n" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 </dev/null &
      for _ in $(seq 1 100); do ostrel_display_alive "$n" && break; sleep 0.1; done
      ostrel_display_alive "$n" && break
    done
    mkdir -p "$ostrel_prefix" && echo "$n" > "$ostrel_display_file"
  fi
  export DISPLAY=":$n"
fi

wineserver -p >/dev/null 2>&1 </dev/null &
# Wine's background services inherit the output of the program that starts
# them; start them here, on no pipe, so that CTest's pipes close when its
# tests end.
wine cmd.exe /c exit >/dev/null 2>&1 </dev/null || true
