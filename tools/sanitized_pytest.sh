#!/usr/bin/env bash
# Builds the simulator, the binding layer and the module with AddressSanitizer and
# UndefinedBehaviorSanitizer (GCC), then runs the GoogleTest suite and the whole pytest suite in
# the ordinary interpreter with the GCC sanitizer runtimes preloaded.
#
# Reports go to files, not to stderr, so a report from a subprocess a test starts is seen as well
# as one from the test process itself; the run fails if any report file appears.
#
#   BUILD_DIR   build tree (default build/sanitized)
#   PYTHON      interpreter (default python3)
#   RSS_TESTS   test files that measure the process's memory (default tests/test_memory.py):
#               ASan's quarantine holds freed memory back, so they run in a second pass with
#               the quarantine off (out-of-bounds and UB are still checked there)
#   extra arguments are passed to pytest instead of the default run of the whole suite
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build/sanitized}
python=${PYTHON:-python3}

# The simulator's profile parser: PyPI's nlohmann-json in the interpreter the build is given.
"$python" -m pip install -q "nlohmann-json>=3.12"
# The preloaded runtime must be the one the code was compiled against: GCC's.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ \
  -DCMAKE_BUILD_TYPE=Debug -DCORVANE_SMI_SANITIZE=ON -DCORVANE_SMI_BUILD_TESTS=ON \
  -DPython_EXECUTABLE="$(command -v "$python")" >/dev/null
cmake --build "$build"

reports=$(mktemp -d "${TMPDIR:-/tmp}/sanitizer-reports.XXXXXX")
trap 'rm -rf "$reports"' EXIT

# Leaks of our code are the valgrind check's job (tools/valgrind_leaks.sh): the interpreter keeps
# much of its memory to the end on purpose. Everything else stops at the first report.
asan_options="detect_leaks=0:halt_on_error=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_string_checks=1:log_path=$reports/asan"
export ASAN_OPTIONS=$asan_options
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan"
# Objects from the system allocator, so that ASan sees the bounds of each one (pymalloc would
# hide an overrun inside its pools).
export PYTHONMALLOC=malloc
# Fewer generated examples per property than the plain run: with every allocation intercepted,
# Hypothesis's own bookkeeping, not the module, is what takes the time.
export CORVANE_HOSTILE_EXAMPLES=${CORVANE_HOSTILE_EXAMPLES:-30}

status=0
echo "== GoogleTest suite under ASan+UBSan"
"$build/binding/tests/binding_tests" --gtest_brief=1 || status=$?

preload="$(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libubsan.so)"
sanitized_pytest() {
  LD_PRELOAD="$preload" PYTHONPATH="$build${PYTHONPATH:+:$PYTHONPATH}" \
    "$python" -m pytest -p no:cacheprovider "$@" || status=$?
}
echo "== pytest under ASan+UBSan"
if [ $# -gt 0 ]; then
  sanitized_pytest "$@"
else
  rss_tests=()
  for file in ${RSS_TESTS-tests/test_memory.py}; do
    if [ -e "$root/$file" ]; then rss_tests+=("$root/$file"); fi
  done
  sanitized_pytest "$root/tests" -q "${rss_tests[@]/#/--ignore=}"
  if [ ${#rss_tests[@]} -gt 0 ]; then
    echo "== memory-measuring tests under ASan+UBSan, quarantine off"
    ASAN_OPTIONS="$asan_options:quarantine_size_mb=0:thread_local_quarantine_size_kb=0" \
      sanitized_pytest "${rss_tests[@]}" -q
  fi
fi

if compgen -G "$reports/*" >/dev/null; then
  echo "sanitized_pytest.sh: sanitizer reports:" >&2
  for report in "$reports"/*; do
    echo "---- $(basename "$report")" >&2
    cat "$report" >&2
  done
  exit 1
fi
echo "sanitized_pytest.sh: no sanitizer reports"
exit "$status"
