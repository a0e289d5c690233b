#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time, starting from its
# committed corpus (every committed input is run first, so this is also their regression check).
# New inputs and crash files go to a work directory, never into the repository.
#
#   FUZZ_SECONDS    seconds per target (default 30)
#   FUZZ_TARGETS    targets to run (default "fuzz_binding fuzz_module fuzz_profile")
#   FUZZ_BUILD_DIR  build tree (default build/fuzz)
#   FUZZ_WORK_DIR   corpora grown by the run, crash files and logs (default: a new temp dir)
#   CLANGXX         clang++ to build with (default clang++-14)
#   PYTHON          interpreter to embed (default python3)
# Extra arguments are passed to every target (e.g. -max_len=20000 -dict=...).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${FUZZ_BUILD_DIR:-$here/../build/fuzz}
seconds=${FUZZ_SECONDS:-30}
targets=${FUZZ_TARGETS:-fuzz_binding fuzz_module fuzz_profile}
work=${FUZZ_WORK_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/corvane-fuzz.XXXXXX")}
python=$(command -v "${PYTHON:-python3}")

# The simulator's profile parser: PyPI's nlohmann-json in the interpreter the build is given.
"$python" -m pip install -q "nlohmann-json>=3.12"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="${CLANGXX:-clang++-14}" \
  -DPython_EXECUTABLE="$python" >/dev/null
cmake --build "$build"

failed=0
for target in $targets; do
  corpus=$work/$target/corpus
  mkdir -p "$corpus"
  log=$work/$target/log
  case $target in
    # The embedded interpreter keeps memory for its life on purpose; the double itself checks
    # that no observer outlives an input.
    fuzz_module) export ASAN_OPTIONS=detect_leaks=0 ;;
    *) export ASAN_OPTIONS=detect_leaks=1 ;;
  esac
  export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
  case $target in
    fuzz_binding | fuzz_module)
      # The typical seed answers every call with success: on it, the target must call every
      # function of the native list, each answered with success, and use up the seed, or a
      # function added to the list would go unfuzzed or shift the seeds' answers.
      if ! FUZZ_DOUBLE_EVERY_FUNCTION=1 "$build/$target" "$here/corpus/$target/seed-typical-two-devices" \
        >"$work/$target/every-function.log" 2>&1; then
        failed=1
        echo "$target: FAILED on the typical seed (every native function called, each answered with success, the seed used up):" >&2
        grep '^fuzz_double:' "$work/$target/every-function.log" >&2 || tail -n 20 "$work/$target/every-function.log" >&2
      fi
      ;;
  esac
  echo "== $target for ${seconds}s (log: $log)"
  status=0
  # The first directory receives new inputs; the committed corpus is only read. Standard error
  # of the target is closed (the fatal errors it provokes each write a line there); libFuzzer,
  # the sanitizers and the targets' own failure reports still reach the log.
  "$build/$target" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 -close_fd_mask=2 \
    -artifact_prefix="$work/$target/" "$@" \
    "$corpus" "$here/corpus/$target" >"$log" 2>&1 || status=$?
  if [ "$status" -ne 0 ] || compgen -G "$work/$target/crash-*" >/dev/null ||
    compgen -G "$work/$target/leak-*" >/dev/null || compgen -G "$work/$target/timeout-*" >/dev/null; then
    failed=1
    echo "$target: FAILED (exit $status); last lines of the log:" >&2
    grep -v '^corvane_smi: fatal error' "$log" | tail -n 60 >&2
    ls "$work/$target"/{crash,leak,timeout,oom}-* 2>/dev/null >&2 || true
  else
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | awk '{s += $1} END {print s + 0}')
    echo "$target: $runs inputs in ${seconds}s, no crash, $(ls "$corpus" | wc -l) new corpus files"
  fi
done
echo "fuzz work directory: $work"
exit "$failed"
