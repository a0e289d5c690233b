#!/usr/bin/env bash
# Builds everything and runs every test: the C++ tests of the binding layer, then the Python
# tests against the freshly installed module.
set -euo pipefail
cd "$(dirname "$0")/.."

python=${PYTHON:-python3}

# GoogleTest comes from Debian's packages: root gets it installed (and is told so), anyone else
# the command to run.
if [ ! -f /usr/include/gtest/gtest.h ]; then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    echo "run_all.sh: GoogleTest is missing; installing it: apt-get install -y libgtest-dev"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libgtest-dev >/dev/null
  else
    echo "run_all.sh: GoogleTest is missing. Install Debian's package, then run this again:" >&2
    echo "  sudo apt-get install -y libgtest-dev" >&2
    exit 1
  fi
fi

echo "== building and installing the module"
"$python" -m pip install -q ".[test]"

echo "== C++ tests of the binding layer"
# The simulator's profile parser comes from PyPI's nlohmann-json, as in pip's isolated build; the
# direct builds find it in the interpreter they are given.
"$python" -m pip install -q "nlohmann-json>=3.12"
cmake -S . -B build/tests -G Ninja -DCORVANE_SMI_BUILD_TESTS=ON -DCORVANE_SMI_BUILD_MODULE=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython_EXECUTABLE="$(command -v "$python")" >/dev/null
cmake --build build/tests
ctest --test-dir build/tests --output-on-failure --no-tests=error -j 2

echo "== Python tests"
# The alert rehearsal plays a fault scenario against a real Prometheus for about 70 s: it runs
# where Prometheus is installed, unless the caller has decided (CI runs it once, on its own).
if [ -z "${CORVANE_SMI_REHEARSAL+set}" ]; then
  if command -v prometheus >/dev/null || [ -x /usr/bin/prometheus ]; then
    export CORVANE_SMI_REHEARSAL=1
  else
    echo "run_all.sh: Prometheus is not installed, so the alert rehearsal is skipped" \
      "(Debian: apt-get install prometheus)"
  fi
fi
"$python" -m pytest tests -q
