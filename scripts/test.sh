#!/usr/bin/env bash
# Fresh-machine test command: installs what is needed, builds, runs every test.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${TIRVANOX_BUILD_DIR:-$here/build}"
TIRVANOX_EXTRA_PACKAGES="${TIRVANOX_EXTRA_PACKAGES:-}" "$here/scripts/setup.sh" "$@"
ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)"
