#!/usr/bin/env bash
# Runs tools/leak_check.py under valgrind memcheck and fails if memory is definitely lost, or a
# memory error is reported, in a stack through our code: the module, the binding layer (linked
# into the module) or the simulator. The interpreter's own leaks and errors are not ours and are
# ignored.
#
# A first run with --planted-leak (devices released on a foreign thread, which the module leaks
# on purpose) must show such a leak: the check is known to see one before it is trusted to say
# there is none.
#
#   BUILD_DIR   build tree (default build/valgrind)
#   PYTHON      interpreter (default python3)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build/valgrind}
# The interpreter itself, not a wrapper script (valgrind would trace the wrapper only).
python=$("${PYTHON:-python3}" -c 'import sys; print(sys.executable)')

# The simulator's profile parser: PyPI's nlohmann-json in the interpreter the build is given.
"$python" -m pip install -q "nlohmann-json>=3.12"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPython_EXECUTABLE="$python" >/dev/null
cmake --build "$build"

reports=$(mktemp -d "${TMPDIR:-/tmp}/valgrind-leaks.XXXXXX")
trap 'rm -rf "$reports"' EXIT

# Runs leak_check.py under memcheck with the given arguments; the XML report goes to $1.
memcheck() {
  local xml=$1
  shift
  # The system allocator for every object, so that each one is a block valgrind tracks.
  PYTHONMALLOC=malloc PYTHONPATH="$build" valgrind --tool=memcheck --leak-check=full \
    --show-leak-kinds=definite --errors-for-leak-kinds=definite --num-callers=50 \
    --xml=yes --xml-file="$xml" --log-file="$xml.log" \
    "$python" "$root/tools/leak_check.py" "$@" 2>"$xml.stderr" || {
    grep -v '^corvane_smi: fatal error\|^  left: \|^ right: ' "$xml.stderr" | tail -n 30 >&2
    echo "valgrind_leaks.sh: leak_check.py $* failed under valgrind" >&2
    exit 1
  }
}

# Prints each error of the XML report whose stack passes through our code; exit status 1 if any,
# 2 if the report is not a finished valgrind run.
ours() {
  "$python" - "$1" "$build" <<'EOF'
import os
import sys
import xml.etree.ElementTree as ET

report, build = sys.argv[1], sys.argv[2]
ours = [os.path.realpath(p) for p in (
    os.path.join(build, "corvane_smi_py.libs", "libcorvane_smi.so"),
    *(os.path.join(build, f) for f in os.listdir(build) if f.startswith("corvane_smi_py.")),
)]

def our_frame(frame):
    obj = frame.findtext("obj") or ""
    return os.path.realpath(obj) in ours or "corvane_smi" in (frame.findtext("fn") or "")

try:
    root = ET.parse(report).getroot()
except ET.ParseError as error:
    print(f"unreadable valgrind report {report}: {error}")
    sys.exit(2)
if root.find("status[state='FINISHED']") is None:
    print(f"valgrind report {report} is of an unfinished run")
    sys.exit(2)
found = 0
for error in root.iter("error"):
    kind = error.findtext("kind")
    frames = [f for stack in error.iter("stack") for f in stack.iter("frame")]
    if not any(our_frame(f) for f in frames):
        continue
    found += 1
    what = error.find("xwhat")
    text = what.findtext("text") if what is not None else error.findtext("what")
    print(f"{kind}: {text}")
    for f in frames[:25]:
        mark = "*" if our_frame(f) else " "
        print(f"  {mark} {f.findtext('fn') or '?'} ({os.path.basename(f.findtext('obj') or '?')}"
              f"{':' + f.findtext('line') if f.findtext('line') else ''})")
sys.exit(1 if found else 0)
EOF
}

echo "== positive control: a planted leak must be reported"
memcheck "$reports/planted.xml" --rounds 1 --planted-leak
status=0
ours "$reports/planted.xml" >"$reports/planted.txt" || status=$?
if [ "$status" -ne 1 ]; then
  cat "$reports/planted.txt" >&2
  echo "valgrind_leaks.sh: the planted leak was not reported; the check cannot be trusted" >&2
  exit 1
fi
grep -c '^Leak_DefinitelyLost' "$reports/planted.txt" | sed 's/^/planted leak seen: /; s/$/ definitely-lost record(s) through our code/'

echo "== every path under memcheck"
memcheck "$reports/run.xml"
status=0
ours "$reports/run.xml" || status=$?
if [ "$status" -ne 0 ]; then
  echo "valgrind_leaks.sh: memory lost or misused in our code (see above)" >&2
  exit 1
fi
echo "valgrind_leaks.sh: nothing definitely lost, no memory error, in our code"
