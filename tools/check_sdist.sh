#!/usr/bin/env bash
# Builds the source distribution, checks its metadata with twine, installs it into a fresh virtual
# environment (compiling it there, as pip does for a user without a matching wheel) and runs the
# whole Python suite from the unpacked sdist, so that a file left out of it fails the run.
#
#   tools/check_sdist.sh [OUTDIR]     (default: dist/ in the checkout)
#
#   PYTHON   interpreter of the fresh environment (default: python3)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
outdir=${1:-$root/dist}
python=${PYTHON:-python3}
work=$root/build/sdist
mkdir -p "$outdir"
outdir=$(cd "$outdir" && pwd)
rm -rf "$work"
mkdir -p "$work"

echo "== building the sdist"
"$python" -m venv "$work/tools"
"$work/tools/bin/python" -m pip install -q --disable-pip-version-check "build>=1.2" "twine>=6.1"
rm -f "$outdir"/corvane_smi_py-*.tar.gz
"$work/tools/bin/python" -m build --sdist --outdir "$outdir" "$root" >"$work/build.log" 2>&1 || {
  cat "$work/build.log" >&2
  exit 1
}
sdist=$(ls "$outdir"/corvane_smi_py-*.tar.gz)
"$work/tools/bin/twine" check --strict "$sdist"
ls -l "$sdist"

echo "== installing it into a fresh environment"
"$python" -m venv "$work/venv"
"$work/venv/bin/python" -m pip install -q --disable-pip-version-check "$sdist[test]"

echo "== the Python suite from the unpacked sdist"
mkdir "$work/unpacked"
tar -xzf "$sdist" -C "$work/unpacked"
tree=$(ls -d "$work/unpacked"/*/)
cd "$tree"
where=$(cd / && env -u PYTHONPATH "$work/venv/bin/python" -c \
  'import corvane_smi_py; print(corvane_smi_py.__file__)')
case $where in
  "$work/venv"/*) ;;
  *) echo "check_sdist.sh: the module comes from $where, not the fresh environment" >&2; exit 1 ;;
esac
env -u PYTHONPATH PATH="$work/venv/bin:$PATH" "$work/venv/bin/python" -m pytest tests -q \
  -p no:cacheprovider
