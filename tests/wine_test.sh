#!/usr/bin/env bash
# make test-windows: the end-to-end tests against the cross-built .exe, run
# under wine with no display and nothing to answer.
#   tests/wine_test.sh WINDOWS_BUILD TEST_BUILD JOBS
set -euo pipefail
win_build=$(cd "$1" && pwd)
test_build=$2
jobs=${3:-2}

export XD_WINDOWS_EXE="$win_build/xdunpack.exe"
export XD_WINDOWS_PACK_EXE="$win_build/xdpack.exe"
export WINEPREFIX="${WINEPREFIX:-$win_build/wineprefix}"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

# A new prefix is made once (some seconds); every run after that reuses it.
# One wineserver stays up through the tests and ends by itself 30 seconds
# after the last of them, rather than being started again for each run.
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  wineboot --init >/dev/null 2>&1 || true
  wineserver -w </dev/null >/dev/null 2>&1
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "wine could not set up $WINEPREFIX" >&2
    exit 1
  fi
fi
# (One left from a run just before is still up: that one serves.)
wineserver -p30 </dev/null >/dev/null 2>&1 || true
# One run before the tests, so that none of them meets wine still starting up.
wine "$XD_WINDOWS_EXE" --version </dev/null >/dev/null 2>&1 || true

cd "$test_build"
ctest --output-on-failure -j "$jobs"
