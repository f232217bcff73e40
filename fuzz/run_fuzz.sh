#!/usr/bin/env bash
# Runs one fuzz target for a fixed number of inputs, starting from its seed
# corpus. New inputs go to a scratch folder, never into the seed corpus.
#   run_fuzz.sh TARGET SEED_DIR SCRATCH_DIR RUNS [extra libFuzzer options]
set -euo pipefail
target="$1" seeds="$2" scratch="$3" runs="$4"
shift 4
rm -rf "$scratch"
mkdir -p "$scratch"
cd "$scratch"
exec "$target" -runs="$runs" -seed=1 -max_len=4096 -timeout=30 -rss_limit_mb=1024 \
  -artifact_prefix="$scratch/" "$@" "$scratch" "$seeds"
