#!/usr/bin/env bash
# The README's run command on a fresh build folder: it builds the program
# alone (no tests, no benchmarks), says so in a few progress lines on standard
# error with the build's log kept in a file, and starts the program; a step
# that fails shows the end of that log and the command fails.
set -euo pipefail
source_dir="$1"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
fail() { echo "run_command_test: $*" >&2; exit 1; }

build="$scratch/build"
status=0
TIRVANOX_BUILD_DIR="$build" bash "$source_dir/scripts/run.sh" --version </dev/null >"$scratch/out" 2>"$scratch/err" ||
  status=$?
[ "$status" -eq 0 ] || { cat "$scratch/err" >&2; fail "run.sh --version ended with status $status"; }
grep -q '^tirvanox ' "$scratch/out" || fail "the program did not start: $(cat "$scratch/out")"
lines=$(wc -l <"$scratch/err")
[ "$lines" -le 4 ] || fail "run.sh printed $lines lines on standard error, not a progress line"
if grep -v '^tirvanox: ' "$scratch/err" >/dev/null; then fail "run.sh printed more than progress: $(cat "$scratch/err")"; fi
grep -q 'Building CXX' "$build/setup.log" || fail "the build's log is not in $build/setup.log"
grep -q '^TIRVANOX_BUILD_TESTS:BOOL=OFF' "$build/CMakeCache.txt" || fail "the run command configured the tests"
[ ! -e "$build/tests" ] && [ ! -e "$build/bench" ] || fail "the run command built tests or benchmarks"

broken="$scratch/broken"
status=0
CMAKE_GENERATOR=no-such-generator TIRVANOX_BUILD_DIR="$broken" bash "$source_dir/scripts/run.sh" --version \
  </dev/null >"$scratch/out" 2>"$scratch/err" || status=$?
[ "$status" -ne 0 ] || fail "a failed configure step did not fail the run command"
grep -q "set-up failed; the end of its log ($broken/setup.log)" "$scratch/err" || fail "no log shown: $(cat "$scratch/err")"
grep -q 'no-such-generator\|generator' "$scratch/err" || fail "the log's end does not show the fault"
[ ! -s "$scratch/out" ] || fail "the program started after a failed set-up"
echo "run.sh: the program alone built in $lines lines of progress; a failed step shows its log"
