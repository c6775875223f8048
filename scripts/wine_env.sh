# Sourced by the scripts that run Windows programs: a quiet 64-bit Wine, a
# wineserver kept up in the background, and a virtual display for drawing.
export WINEARCH=win64 WINEDEBUG=-all
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-d3d11,dxgi=n,b;mscoree,mshtml=}"
wineserver -p >/dev/null 2>&1 </dev/null &
# Wine's background services inherit the output of the program that starts
# them; start them here, on no pipe, so that CTest's pipes close when its
# tests end.
wine cmd.exe /c exit >/dev/null 2>&1 </dev/null || true
if [ -z "${DISPLAY:-}" ] && command -v Xvfb >/dev/null; then
  for n in $(seq 91 120); do
    if [ ! -e "/tmp/.X$n-lock" ]; then
      Xvfb ":$n" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
      ostrel_xvfb_pid=$!
      export DISPLAY=":$n"
      trap 'kill $ostrel_xvfb_pid 2>/dev/null || true' EXIT
      for _ in $(seq 1 50); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
      break
    fi
  done
fi
