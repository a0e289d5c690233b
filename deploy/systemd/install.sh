#!/bin/sh
# Installs corvane-smi-exporter.service with the exporter's path filled in, plus a drop-in for
# what this host's device nodes need: the group that may open them, and their driver's device
# group when its name does not start with "corvane".
#
#   sh deploy/systemd/install.sh [--bindir DIR] [--root DIR] [--devices DIR]
#
# --bindir   the folder holding corvane-smi (default: where PATH finds it)
# --root     install below this folder instead of / (for packaging and checks): the unit goes to
#            ROOT/etc/systemd/system, and the command is looked for as ROOT/BINDIR/corvane-smi,
#            where a package stages it, while the unit names BINDIR/corvane-smi
# --devices  the cards' device folder (default: /dev/corvane)
set -eu

here=$(cd "$(dirname "$0")" && pwd)
unit=corvane-smi-exporter.service
bindir=
root=
devices=/dev/corvane

fail() {
  echo "install.sh: $*" >&2
  exit 1
}

while [ $# -gt 0 ]; do
  case $1 in
    --bindir) bindir=${2:?--bindir needs a folder}; shift 2 ;;
    --root) root=${2:?--root needs a folder}; shift 2 ;;
    --devices) devices=${2:?--devices needs a folder}; shift 2 ;;
    *) fail "unknown argument: $1 (see the comment at the top of this file)" ;;
  esac
done

if [ -z "$bindir" ]; then
  [ -z "$root" ] || fail "with --root, name the command's folder with --bindir"
  command=$(command -v corvane-smi) || fail "corvane-smi is not on PATH: name its folder with --bindir"
  bindir=$(dirname "$command")
fi
# The unit makes these invisible to the service (ProtectHome=, PrivateTmp=).
hidden() {
  case $1/ in
    /home/* | /root/* | /run/user/* | /tmp/* | /var/tmp/*) return 0 ;;
    *) return 1 ;;
  esac
}
elsewhere="install the exporter elsewhere, e.g. in /opt/corvane-smi"
case $bindir in /*) ;; *) fail "--bindir must be an absolute path: $bindir" ;; esac
if hidden "$bindir"; then fail "the service cannot see $bindir: $elsewhere"; fi
if [ -z "$root" ]; then
  resolved=$(cd "$bindir" 2>/dev/null && pwd -P) || fail "no such folder: $bindir"
  bindir=$resolved
  if hidden "$bindir"; then fail "the service cannot see $bindir: $elsewhere"; fi
fi
case $bindir in
  *[!A-Za-z0-9/._+-]*) fail "$bindir holds characters a unit's command line would need quoted" ;;
esac
command=$root$bindir/corvane-smi
[ -f "$command" ] && [ -x "$command" ] || fail "$command does not exist or is not executable"
# Its interpreter too: a virtual environment made by a Python that lives in a home directory
# (pyenv's, say) runs that Python.
interpreter=$(head -n 1 "$command" | sed -n 's/^#! *\([^ ]*\).*/\1/p')
if [ -n "$interpreter" ]; then
  if [ -z "$root" ]; then
    resolved=$(readlink -f "$interpreter") && [ -e "$resolved" ] ||
      fail "$command runs $interpreter, which does not exist"
    interpreter=$resolved
  fi
  if hidden "$interpreter"; then
    fail "the service cannot see $interpreter, the Python that $command runs: make its environment with a system-wide Python, e.g. /usr/bin/python3 -m venv /opt/corvane-smi"
  fi
fi

target=$root/etc/systemd/system
mkdir -p "$target"
sed "s|@BINDIR@|$bindir|g" "$here/$unit" >"$target/$unit.tmp"
mv "$target/$unit.tmp" "$target/$unit"
echo "installed $target/$unit (ExecStart=$bindir/corvane-smi ...)"

# What the device nodes present now call for. Cards added later are covered by the device group;
# a new group or owner needs this script (or the drop-in) again.
dropin_dir=$target/$unit.d
dropin=$dropin_dir/devices.conf
header="# Written by install.sh from the device nodes in"
# Only a drop-in this script wrote is replaced or removed.
remove_dropin() {
  if [ -f "$dropin" ] && head -n 1 "$dropin" | grep -q "^$header"; then rm -f "$dropin"; fi
}
if [ ! -d "$devices" ]; then
  echo "no $devices here: the unit allows the device groups char-corvane*; run this again once the driver is loaded"
  remove_dropin
  exit 0
fi
lines=
groups=
for major_hex in $(find "$devices" -type c -exec stat -c '%t' {} + | sort -u); do
  major=$(printf '%d' "0x$major_hex")
  # A major may carry several names; those holding "/" are not device groups.
  names=$(awk -v m="$major" '/^Character devices:/ { c = 1; next } /^$/ { c = 0 }
    c && $1 == m && $2 !~ /\// { print $2 }' /proc/devices)
  [ -n "$names" ] || fail "major $major of a node in $devices is in no character device group of /proc/devices"
  for name in $names; do
    case $name in
      corvane*) ;;
      *) lines="${lines}DeviceAllow=char-$name rw
" ;;
    esac
  done
done
# A group without a name is given by its number.
for group in $(find "$devices" -type c -perm -g=rw ! -gid 0 -exec stat -c '%G:%g' {} + | sort -u); do
  case $group in UNKNOWN:*) group=${group#*:} ;; *) group=${group%:*} ;; esac
  groups="${groups:+$groups }$group"
done
if [ -z "$(find "$devices" -type c)" ]; then
  echo "no device node in $devices yet: run this again once the driver made them"
elif [ -z "$groups" ]; then
  echo "warning: only root may open the device nodes in $devices; give them a group that may read" >&2
  echo "  and write them (e.g. a udev rule: GROUP=\"corvane\", MODE=\"0660\"), then run this again" >&2
else
  lines="${lines}SupplementaryGroups=$groups
"
fi
if [ -n "$lines" ]; then
  if [ -e "$dropin" ] && ! head -n 1 "$dropin" | grep -q "^$header"; then
    fail "$dropin is not one this script wrote; move it away or merge these lines into it:
$lines"
  fi
  mkdir -p "$dropin_dir"
  printf '%s %s.\n[Service]\n%s' "$header" "$devices" "$lines" >"$dropin"
  echo "installed $dropin:"
  sed 1,2d "$dropin"
else
  remove_dropin
fi
