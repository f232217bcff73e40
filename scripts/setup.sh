#!/usr/bin/env bash
# Installs the Debian packages tirvanox needs (skipping those already present),
# then configures and builds into build/ (or $TIRVANOX_BUILD_DIR).
# Extra arguments are passed to the CMake configure step.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${TIRVANOX_BUILD_DIR:-$here/build}"

packages=(
  build-essential cmake pkg-config gzip
  libdouble-conversion-dev libpng-dev zlib1g-dev console-setup-linux
  libsdl2-dev libncurses-dev
  googletest libgtest-dev libbenchmark-dev
  libcli11-dev nlohmann-json3-dev  # the command line; the batch command's JSON
  scdoc  # the manual page (docs/tirvanox.1.scd)
  slurm-wlm munge  # the batch command's job-array test starts a single-node Slurm
  tmux  # the terminal end-to-end tests run the program in a tmux pane
  # the window tests: a virtual X server, typed keys, screenshots, a window
  # manager to run them under, a clipboard to paste from
  xvfb xdotool imagemagick openbox xclip
  # the fuzz targets (fuzz/): clang and the libFuzzer runtime
  clang libclang-rt-14-dev
  time  # GNU time: the peak memory of a run in the reliability tests
  # the Python module (python/) and its tests, built for Debian's /usr/bin/python3
  python3-dev pybind11-dev python3-pybind11 python3-numpy python3-pytest python3-matplotlib
  libgsl-dev  # the convergence tests' quadrature and the halo fits' nonlinear least squares
  python3-galpy  # the halo speeds' cross-check (tests/fit/halo_test.cpp)
)
if [ -n "${TIRVANOX_EXTRA_PACKAGES:-}" ]; then
  read -r -a extra <<<"$TIRVANOX_EXTRA_PACKAGES"
  packages+=("${extra[@]}")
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
  echo "Installing: ${missing[*]}"
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

cmake -S "$here" -B "$build_dir" "$@"
cmake --build "$build_dir" -j "$(nproc)"
