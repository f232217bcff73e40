#!/usr/bin/env bash
# The README's "Results as data" commands, as a user types them: a run's CSV,
# then the example gnuplot script drawing it into a PNG.
#   plot_example_test.sh TIRVANOX_BINARY EXAMPLES_FOLDER
set -euo pipefail
tirvanox="$(readlink -f "$1")"
examples="$(readlink -f "$2")"
command -v gnuplot >/dev/null || { echo "FAILED: gnuplot is not installed (Debian: gnuplot-nox)"; exit 1; }
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
"$tirvanox" run --set disk_type=3 --output curve.csv
gnuplot -e "input='curve.csv'; output='curve.png'" "$examples/plot_rotation_curve.gp" 2>gnuplot.err
if [ -s gnuplot.err ]; then cat gnuplot.err; echo "FAILED: gnuplot complained"; exit 1; fi
[ "$(head -c 8 curve.png | od -An -tx1 | tr -d ' \n')" = "89504e470d0a1a0a" ] || { echo "FAILED: not a PNG"; exit 1; }
size="$(stat -c %s curve.png)"
[ "$size" -gt 10000 ] || { echo "FAILED: a PNG of $size bytes holds no plot"; exit 1; }
echo "PASSED: curve.png, $size bytes"
