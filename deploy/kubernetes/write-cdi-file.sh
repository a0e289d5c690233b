#!/bin/sh
# Writes the CDI file that daemonset.yaml's annotation names (corvane.com/npu-monitor=all): every
# character device under the cards' device folder, opened read-write, and owned inside the
# exporter's container (only there) by the exporter's user, so that it needs neither privileges
# nor the host's device group; and the vendor library's folder, mounted read-only at the same
# path, so that the pod needs no hostPath volume. Run it as root on each card node once the
# driver made its nodes, and again when cards come or go (the runtime reads the file when it
# creates a container).
#
#   sh write-cdi-file.sh [--devices DIR] [--library DIR] [--output FILE] [--uid UID] [--gid GID]
#
# --devices  the cards' device folder (default: /dev/corvane)
# --library  the folder of the vendor's libcorvane_smi.so (default: /opt/corvane/lib; the
#            DaemonSet's CORVANE_SMI_LIBRARY names the library in it)
# --output   the CDI file (default: /etc/cdi/corvane-npu-monitor.yaml)
# --uid, --gid  the exporter's user and group in its image (default: 10001, 10001)
set -eu

devices=/dev/corvane
library=/opt/corvane/lib
output=/etc/cdi/corvane-npu-monitor.yaml
uid=10001
gid=10001

fail() {
  echo "write-cdi-file.sh: $*" >&2
  exit 1
}

while [ $# -gt 0 ]; do
  case $1 in
    --devices) devices=${2:?--devices needs a folder}; shift 2 ;;
    --library) library=${2:?--library needs a folder}; shift 2 ;;
    --output) output=${2:?--output needs a file}; shift 2 ;;
    --uid) uid=${2:?--uid needs a number}; shift 2 ;;
    --gid) gid=${2:?--gid needs a number}; shift 2 ;;
    *) fail "unknown argument: $1 (see the comment at the top of this file)" ;;
  esac
done
case $uid$gid in *[!0-9]* | '') fail "--uid and --gid take numbers" ;; esac
[ -d "$devices" ] || fail "no such folder: $devices (is the driver loaded?)"
[ -d "$library" ] || fail "no such folder: $library (name the vendor library's folder with --library)"
case $library in *[!A-Za-z0-9/._+:@-]*) fail "$library: a path with such characters is not written" ;; esac
nodes=$(find "$devices" -type c | LC_ALL=C sort)
[ -n "$nodes" ] || fail "no character device in $devices"
odd=$(find "$devices" -type c -path '*[!A-Za-z0-9/._+:@-]*' | head -n 1)
[ -z "$odd" ] || fail "$odd: a path with such characters is not written"

header="# Written by write-cdi-file.sh from the device nodes in"
if [ -e "$output" ] && ! head -n 1 "$output" | grep -q "^$header"; then
  fail "$output is not one this script wrote: move it away first"
fi
mkdir -p "$(dirname "$output")"
{
  echo "$header $devices."
  echo 'cdiVersion: "0.6.0"'
  echo "kind: corvane.com/npu-monitor"
  echo "devices:"
  echo "  - name: all"
  echo "    containerEdits:"
  echo "      deviceNodes:"
  for node in $nodes; do
    echo "        - path: $node"
    echo "          permissions: rw"
    echo "          uid: $uid"
    echo "          gid: $gid"
  done
  echo "      mounts:"
  echo "        - hostPath: $library"
  echo "          containerPath: $library"
  echo "          options: [ro, nosuid, nodev, rbind]"
} >"$output.tmp"
# Renamed into place, so that a runtime never reads half a file.
mv "$output.tmp" "$output"
echo "wrote $output: $(echo "$nodes" | wc -l) device nodes"
