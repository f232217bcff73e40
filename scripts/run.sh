#!/usr/bin/env bash
# Fresh-machine run command: installs what the program needs and builds it
# alone (one progress line; the log in build/setup.log, shown on a failure),
# then starts it: in a window on a desktop, in the terminal when run from one,
# and otherwise (no display, no terminal) the default cycle headless
# (examples/default_cycle.keys) with its screen snapshots in out/snapshots.
# With arguments, starts the program with those arguments instead.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${TIRVANOX_BUILD_DIR:-$here/build}"
TIRVANOX_SETUP_PART=program TIRVANOX_SETUP_LOG="$build_dir/setup.log" "$here/scripts/setup.sh"
program="$build_dir/src/tirvanox"

if [ $# -gt 0 ]; then
  exec "$program" "$@"
fi
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] || { [ -t 0 ] && [ -t 1 ]; }; then
  exec "$program"
fi

snapshots="$here/out/snapshots"
rm -rf "$snapshots"
mkdir -p "$snapshots"
"$program" --headless --keys "$here/examples/default_cycle.keys" --snapshots "$snapshots"
count=$(find "$snapshots" -name '*.png' | wc -l)
echo "Ran examples/default_cycle.keys headless: $count snapshots (NNN.png, NNN.txt, NNN.attr) in $snapshots"
