#!/usr/bin/env bash
# Fresh-machine run command: installs what is needed, builds, starts the program.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${TIRVANOX_BUILD_DIR:-$here/build}"
"$here/scripts/setup.sh" >&2
if [ -x "$build_dir/src/tirvanox" ]; then
  exec "$build_dir/src/tirvanox" "$@"
fi
echo "Built; the program itself is not part of this build yet." >&2
