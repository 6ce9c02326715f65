#!/usr/bin/env bash
# Makes the README's picture of the window, doc/screenshot.png: a short worn tape that
# the tests' synthesizer writes, "Automat" run over it with F5, the "Bloky" tab brought to
# the front with Alt+L, the failed program's header row clicked and the program loaded
# again with Alt+H and Alt+Z, so that the signal view shows where its data broke; on a virtual screen of 1366 x 768 as a
# new user has it (no settings kept from an earlier start).
#   doc/make_screenshot.sh [BUILD-FOLDER]     (default: build, as ./build.sh makes it)
# Needs Xvfb, xdotool and ImageMagick: apt-get install xvfb xdotool imagemagick
set -euo pipefail

cd "$(dirname "$0")/.."
build=${1:-build}
for tool in Xvfb xdotool import; do
  command -v "$tool" >/dev/null || { echo "$0: $tool is missing (apt-get install xvfb xdotool imagemagick)" >&2; exit 1; }
done
for program in "$build/app/vesko" "$build/tests/support/vesko_demo_tape"; do
  [ -x "$program" ] || { echo "$0: $program is missing: build first (./build.sh test)" >&2; exit 1; }
done

work=$(mktemp -d)
xvfb=""
vesko=""
cleanup() {
  [ -n "$vesko" ] && kill "$vesko" 2>/dev/null || true
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/home" "$work/pasky"
"$build/tests/support/vesko_demo_tape" "$work/pasky/strana_a.wav"

# A display of its own: Xvfb names the first free one.
exec 3> "$work/display"
Xvfb -displayfd 3 -screen 0 1366x768x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
for _ in $(seq 50); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(cat "$work/display")"

HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" "$build/app/vesko" "$work/pasky/strana_a.wav" >/dev/null 2>&1 &
vesko=$!
window=$(xdotool search --sync --name 'strana_a\.wav' | head -1)
xdotool windowfocus --sync "$window"
sleep 0.5
xdotool key F5
# The run is over once its block map holds the last program's data block.
for _ in $(seq 100); do
  grep -q 'BASIC DEMO' "$work/pasky/vesko_bloky.csv" 2>/dev/null && [ "$(grep -c 'BASIC DEMO' "$work/pasky/vesko_bloky.csv")" -ge 2 ] && break
  sleep 0.1
done
sleep 1
xdotool key alt+l
sleep 0.5
# The first row of the table that shows (EDITOR's header), where the window's layout
# puts it on this screen.
xdotool mousemove --window "$window" 200 287 click 1
sleep 0.3
xdotool key alt+h
sleep 0.5
xdotool key alt+z
sleep 1
# The load's messages come in boxes titled "Vesko"; each is closed.
for _ in $(seq 10); do
  xdotool search --name '^Vesko$' >/dev/null 2>&1 || break
  xdotool key Return
  sleep 0.3
done
xdotool mousemove --window "$window" 1000 700
sleep 0.5
# The window alone, without the empty screen beside it.
eval "$(xdotool getwindowgeometry --shell "$window")"
import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage doc/screenshot.png
echo "doc/screenshot.png: ${WIDTH}x${HEIGHT}"
