#!/usr/bin/env bash
# Installs the Debian packages tirvanox needs (skipping those already present),
# then configures and builds into build/ (or $TIRVANOX_BUILD_DIR).
#   TIRVANOX_SETUP_PART=program (the run command): only the program's own
#     packages, and only the program built; a build folder made here is
#     configured without tests and benchmarks.
#   otherwise (the test command): every package, everything built, tests and
#     benchmarks switched on.
#   TIRVANOX_SETUP_LOG=FILE: everything the steps print goes to FILE, and
#     standard error gets one progress line instead; on a failure the end of
#     the log is shown with its name.
# Extra arguments are passed to the CMake configure step.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${TIRVANOX_BUILD_DIR:-$here/build}"
part="${TIRVANOX_SETUP_PART:-all}"
log="${TIRVANOX_SETUP_LOG:-}"

# What the program needs to build and run.
program_packages=(
  build-essential cmake pkg-config gzip
  libdouble-conversion-dev libpng-dev zlib1g-dev console-setup-linux
  libsdl2-dev libncurses-dev
  libcli11-dev nlohmann-json3-dev  # the command line; the batch command's JSON
  libgsl-dev  # the convergence quadrature and the halo fits' nonlinear least squares
  scdoc  # the manual page (docs/tirvanox.1.scd)
)
# What the tests, benchmarks, fuzz targets and the Python module add.
test_packages=(
  googletest libgtest-dev libbenchmark-dev
  slurm-wlm munge  # the batch command's job-array test starts a single-node Slurm
  gnuplot-nox  # the example plot of a run's CSV (examples/plot_rotation_curve.gp)
  tmux  # the terminal end-to-end tests run the program in a tmux pane
  # the window tests: a virtual X server, typed keys, screenshots, a window
  # manager to run them under, a clipboard to paste from
  xvfb xdotool imagemagick openbox xclip
  # the fuzz targets (fuzz/): clang and the libFuzzer runtime
  clang libclang-rt-14-dev
  time  # GNU time: the peak memory of a run in the reliability tests
  # the Python module (python/) and its tests, built for Debian's /usr/bin/python3
  python3-dev pybind11-dev python3-pybind11 python3-numpy python3-pytest python3-matplotlib
  python3-galpy  # the cross-checks of the halo speeds (tests/fit/halo_test.cpp) and the point-mass curve (python/tests/test_result.py)
)
packages=("${program_packages[@]}")
configure=()
build=()
if [ "$part" = program ]; then
  [ -f "$build_dir/CMakeCache.txt" ] || configure=(-DTIRVANOX_BUILD_TESTS=OFF -DTIRVANOX_BUILD_BENCH=OFF)
  build=(--target tirvanox)
else
  packages+=("${test_packages[@]}")
  configure=(-DTIRVANOX_BUILD_TESTS=ON -DTIRVANOX_BUILD_BENCH=ON)
fi
if [ -n "${TIRVANOX_EXTRA_PACKAGES:-}" ]; then
  read -r -a extra <<<"$TIRVANOX_EXTRA_PACKAGES"
  packages+=("${extra[@]}")
fi

# One line on standard error, rewritten in place on a terminal.
progress() {
  [ -n "$log" ] || return 0
  if [ -t 2 ]; then printf '\r\033[Ktirvanox: %s' "$1" >&2; else printf 'tirvanox: %s\n' "$1" >&2; fi
}
# Runs a step; with a log, its output goes there and a failure shows the log.
step() {
  if [ -z "$log" ]; then
    "$@"
    return
  fi
  if ! "$@" >>"$log" 2>&1; then
    [ -t 2 ] && printf '\n' >&2
    echo "tirvanox: set-up failed; the end of its log ($log):" >&2
    tail -n 40 "$log" >&2
    exit 1
  fi
}
# The build, its percentages as the progress line.
build_step() {
  if [ -z "$log" ]; then
    cmake --build "$build_dir" -j "$(nproc)" "${build[@]}"
    return
  fi
  local shown=""
  while IFS= read -r line; do
    printf '%s\n' "$line" >>"$log"
    if [[ "$line" =~ ^\[\ *([0-9]+)%\] ]] && [ "${BASH_REMATCH[1]}" != "$shown" ]; then
      shown="${BASH_REMATCH[1]}"
      [ -t 2 ] && progress "building ${shown}%"
    fi
  done < <(cmake --build "$build_dir" -j "$(nproc)" "${build[@]}" 2>&1; echo "tirvanox-build-status=$?")
  if ! tail -n 1 "$log" | grep -qx 'tirvanox-build-status=0'; then
    [ -t 2 ] && printf '\n' >&2
    echo "tirvanox: the build failed; the end of its log ($log):" >&2
    tail -n 40 "$log" >&2
    exit 1
  fi
}

if [ -n "$log" ]; then
  mkdir -p "$(dirname "$log")"
  : >"$log"
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  if [ -n "$log" ]; then progress "installing ${#missing[@]} Debian packages"; else echo "Installing: ${missing[*]}"; fi
  step "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  step "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

progress "configuring"
step cmake -S "$here" -B "$build_dir" "${configure[@]}" "$@"
progress "building"
build_step
if [ -n "$log" ]; then
  if [ -t 2 ]; then progress "built $build_dir/src/tirvanox"; printf '\n' >&2; else progress "built $build_dir/src/tirvanox"; fi
fi
