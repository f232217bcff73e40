#!/usr/bin/env bash
# The README's "Results as data" commands, as a user types them: a run's CSV,
# then the example gnuplot script drawing it into a PNG; and its "Measured
# rotation curves" commands on the example curve, with each halo.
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

curve="$examples/synthetic_rotmod.dat"
for halo in none nfw isothermal burkert; do
  halo_option=()
  [ "$halo" = none ] || halo_option=(--halo "$halo")
  "$tirvanox" run --data "$curve" --fit "${halo_option[@]}" --output fit.csv --png fit.png 2>fit.err
  grep -q '^# measured.name = synthetic example$' fit.csv || { echo "FAILED ($halo): the curve's name"; exit 1; }
  grep -q '^# fit.reduced_chi2 = [0-9]' fit.csv || { echo "FAILED ($halo): no reduced chi^2"; exit 1; }
  if [ "$halo" != none ] && ! grep -q '^# fit.converged = yes$' fit.csv; then echo "FAILED ($halo): the fit did not converge"; exit 1; fi
  grep -q '^tirvanox: fit (gas added): ' fit.err || { cat fit.err; echo "FAILED ($halo): no fit line"; exit 1; }
  [ "$(head -c 8 fit.png | od -An -tx1 | tr -d ' \n')" = "89504e470d0a1a0a" ] || { echo "FAILED ($halo): not a PNG"; exit 1; }
  # The first table, read up to the measured points as the README says: the
  # 70 rows and nothing of the second table.
  rows="$(sed '/^# table measured_points/,$d' fit.csv | grep -v '^#' | grep -c .)"
  [ "$rows" = 71 ] || { echo "FAILED ($halo): $rows lines in the first table, not a header and 70 rows"; exit 1; }
done
echo "PASSED: curve.png, $size bytes; the example curve fitted with each halo"
