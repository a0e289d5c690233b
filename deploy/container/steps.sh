#!/bin/sh
# The build steps of the exporter's image (Containerfile beside this file). CI runs the same
# steps in a fresh folder (tools/check_container_steps.sh), since no image registry can be
# reached there to build the image itself.
#
#   sh steps.sh wheel SOURCE WHEELDIR    the project's wheel, built from a checkout
#   sh steps.sh install WHEEL PREFIX     a virtual environment in PREFIX with the module and the
#                                        exporter's extra only, from the wheel WHEEL
set -eu

fail() {
  echo "steps.sh: $*" >&2
  exit 1
}

case ${1:-} in
  wheel)
    [ $# -eq 3 ] || fail "usage: steps.sh wheel SOURCE WHEELDIR"
    python3 -m pip wheel --no-cache-dir --no-deps --wheel-dir "$3" "$2"
    ;;
  install)
    [ $# -eq 3 ] || fail "usage: steps.sh install WHEEL PREFIX"
    wheel=$2
    prefix=$3
    case $wheel in *.whl) ;; *) fail "not a wheel: $wheel" ;; esac
    [ -f "$wheel" ] || fail "no such wheel: $wheel"
    python3 -m venv "$prefix"
    # pip compiles the bytecode now, so nothing is written at run time (the image's root file
    # system may be read-only).
    "$prefix/bin/pip" install --no-cache-dir --no-input "$wheel[exporter]"
    "$prefix/bin/corvane-smi" exporter --version
    ;;
  *) fail "usage: steps.sh wheel SOURCE WHEELDIR | steps.sh install WHEEL PREFIX" ;;
esac
