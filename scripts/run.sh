#!/usr/bin/env bash
# Fresh-machine run command: installs what is needed, builds, then runs the
# default cycle headless (examples/default_cycle.keys) and leaves its screen
# snapshots in out/snapshots. With arguments, starts the program with those
# arguments instead (e.g. --help, or --headless --keys FILE).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${TIRVANOX_BUILD_DIR:-$here/build}"
"$here/scripts/setup.sh" >&2
program="$build_dir/src/tirvanox"

if [ $# -gt 0 ]; then
  exec "$program" "$@"
fi

snapshots="$here/out/snapshots"
rm -rf "$snapshots"
mkdir -p "$snapshots"
"$program" --headless --keys "$here/examples/default_cycle.keys" --snapshots "$snapshots"
count=$(find "$snapshots" -name '*.png' | wc -l)
echo "Ran examples/default_cycle.keys headless: $count snapshots (NNN.png, NNN.txt, NNN.attr) in $snapshots"
