#!/usr/bin/env bash
# Every option --help names is described in the manual page's source, where
# it is set in bold (*--name*), so that a reader of the page alone finds them.
#   man_page_options_test.sh TIRVANOX_BINARY PAGE_SOURCE
set -euo pipefail
tirvanox="$1"
page="$2"
options="$("$tirvanox" --help | grep -oE -- '--[a-z][a-z-]*' | sort -u)"
[ -n "$options" ] || { echo "FAILED: --help names no option"; exit 1; }
missing=0
for option in $options; do
  if ! grep -qF -- "*$option*" "$page"; then
    echo "not in the manual page: $option"
    missing=1
  fi
done
[ "$missing" = 0 ] || { echo "FAILED"; exit 1; }
echo "PASSED: $(echo "$options" | wc -l) options"
