#!/bin/sh
# The build steps of the project's images (Containerfile beside this file): the exporter's, and
# with the kubernetes extra the device plugin's. CI runs the same steps in a fresh folder
# (tools/check_container_steps.sh), since no image registry can be reached there to build the
# images themselves.
#
#   sh steps.sh wheel SOURCE WHEELDIR            the project's wheel, built from a checkout
#   sh steps.sh install WHEEL PREFIX [EXTRAS]    a virtual environment in PREFIX with the module
#                                                and only the extras EXTRAS (comma-separated:
#                                                exporter, kubernetes; default exporter), from
#                                                the wheel WHEEL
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
    [ $# -eq 3 ] || [ $# -eq 4 ] || fail "usage: steps.sh install WHEEL PREFIX [EXTRAS]"
    wheel=$2
    prefix=$3
    extras=${4:-exporter}
    case $wheel in *.whl) ;; *) fail "not a wheel: $wheel" ;; esac
    [ -f "$wheel" ] || fail "no such wheel: $wheel"
    # Each extra's command, run once installed: a broken install fails the build.
    checks=
    for extra in $(echo "$extras" | tr ',' ' '); do
      case $extra in
        exporter) checks="$checks exporter" ;;
        kubernetes) checks="$checks device-plugin" ;;
        *) fail "unknown extra: $extra (exporter or kubernetes)" ;;
      esac
    done
    [ -n "$checks" ] || fail "no extra named"
    python3 -m venv "$prefix"
    # pip compiles the bytecode now, so nothing is written at run time (the image's root file
    # system may be read-only).
    "$prefix/bin/pip" install --no-cache-dir --no-input "$wheel[$extras]"
    for command in $checks; do
      "$prefix/bin/corvane-smi" "$command" --version
    done
    ;;
  *) fail "usage: steps.sh wheel SOURCE WHEELDIR | steps.sh install WHEEL PREFIX [EXTRAS]" ;;
esac
