#!/usr/bin/env bash
# Fresh-machine test command: installs what is needed, builds, runs every test,
# in three steps, each its own build folder and its own CTest run:
#   1. the program's tests in build/ (or $TIRVANOX_BUILD_DIR), configured with
#      the arguments given to this script;
#   2. the fuzz targets (fuzz/, built with clang) for a fixed number of inputs
#      each, in build-fuzz/ (or $TIRVANOX_FUZZ_BUILD_DIR); skipped with a note
#      where clang++ is missing;
#   3. the whole suite again, end-to-end runs included, under the address and
#      undefined-behaviour sanitizers, in build-asan/ (or
#      $TIRVANOX_SANITIZE_BUILD_DIR).
# TIRVANOX_TEST_STEPS picks steps (default "main fuzz sanitize"). Every step
# runs even when an earlier one failed; the status is 0 only if all passed.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${TIRVANOX_BUILD_DIR:-$here/build}"
fuzz_dir="${TIRVANOX_FUZZ_BUILD_DIR:-$here/build-fuzz}"
sanitize_dir="${TIRVANOX_SANITIZE_BUILD_DIR:-$here/build-asan}"
steps=" ${TIRVANOX_TEST_STEPS:-main fuzz sanitize} "
jobs="$(nproc)"
failed=()

run_suite() {
  ctest --test-dir "$1" --output-on-failure -j "$jobs"
}

step() { echo "== tirvanox tests: $1"; }
wants() { [[ "$steps" == *" $1 "* ]]; }

# Set-up installs the packages every step needs and builds step 1's folder.
TIRVANOX_EXTRA_PACKAGES="${TIRVANOX_EXTRA_PACKAGES:-}" "$here/scripts/setup.sh" "$@"

if wants main; then
  step "program ($build_dir)"
  run_suite "$build_dir" || failed+=(main)
fi

if wants fuzz; then
  if command -v clang++ >/dev/null 2>&1; then
    step "fuzz targets ($fuzz_dir)"
    if CC=clang CXX=clang++ cmake -S "$here/fuzz" -B "$fuzz_dir" >/dev/null &&
       cmake --build "$fuzz_dir" -j "$jobs"; then
      ctest --test-dir "$fuzz_dir" --output-on-failure -j "$jobs" || failed+=(fuzz)
    else
      failed+=(fuzz-build)
    fi
  else
    step "fuzz targets skipped: clang++ is not installed (scripts/setup.sh installs clang)"
  fi
fi

if wants sanitize; then
  step "sanitizers ($sanitize_dir)"
  if cmake -S "$here" -B "$sanitize_dir" -DTIRVANOX_SANITIZE=ON -DTIRVANOX_BUILD_BENCH=OFF >/dev/null &&
     cmake --build "$sanitize_dir" -j "$jobs"; then
    run_suite "$sanitize_dir" || failed+=(sanitize)
  else
    failed+=(sanitize-build)
  fi
fi

if [ ${#failed[@]} -gt 0 ]; then
  echo "tirvanox tests failed in: ${failed[*]}"
  exit 1
fi
