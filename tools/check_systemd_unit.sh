#!/usr/bin/env bash
# The exporter's systemd unit, installed the way deploy/systemd/install.sh installs it, passes
# `systemd-analyze verify` without a word and scores an exposure of at most MAX_EXPOSURE (default
# 2.0) in `systemd-analyze security --offline=yes`, while the cards stay visible to it.
# The command it names is a real installation where the service can see it: the image's install
# step (deploy/container/steps.sh) run with the system's Python into a folder under /opt that is
# removed afterwards, from the wheel given or one built here. Needs root, the system's python3
# with venv, and systemd 250 or later.
#   bash tools/check_systemd_unit.sh [WHEEL]
set -euo pipefail
cd "$(dirname "$0")/.."

max=${MAX_EXPOSURE:-2.0}
systemd-analyze security --help | grep -q -- --offline ||
  { echo "systemd-analyze has no --offline: systemd 250 or later is needed" >&2; exit 1; }

work=$(mktemp -d)
mkdir -p /opt
install=$(mktemp -d /opt/corvane-smi-check.XXXXXX)
trap 'rm -rf "$work" "$install"' EXIT
chmod 755 "$install"
wheel=${1:-}
if [ -z "$wheel" ]; then
  sh deploy/container/steps.sh wheel . "$work/wheels"
  wheel=$(ls "$work"/wheels/corvane_smi_py-*.whl)
fi
# The system's Python: one in a home directory (pyenv's) is hidden from the service.
PATH=/usr/sbin:/usr/bin:/sbin:/bin sh deploy/container/steps.sh install "$wheel" "$install/env"
bindir=$install/env/bin
# The user the service runs as can run it (DynamicUser= gives it a user of its own).
setpriv --reuid=65534 --regid=65534 --clear-groups "$bindir/corvane-smi" exporter --version

# The root the unit goes to holds the installation where a package would stage it.
root=$work/root
mkdir -p "$root$(dirname "$install")"
ln -s "$install" "$root$install"
sh deploy/systemd/install.sh --bindir "$bindir" --root "$root" --devices "$work/no-cards"
units=$root/etc/systemd/system
unit=$units/corvane-smi-exporter.service

failed=0
# PrivateDevices= and PrivateUsers= would lower the score and hide the cards.
for setting in '^PrivateDevices=(yes|true|on|1)' '^PrivateUsers=(yes|true|on|1|self|identity)'; do
  if grep -Eq "$setting" "$unit"; then
    echo "FAIL: the unit hides the cards: $(grep -E "$setting" "$unit")"
    failed=1
  fi
done
for setting in '^DevicePolicy=closed$' '^DeviceAllow=char-corvane'; do
  grep -Eq "$setting" "$unit" || { echo "FAIL: the unit lacks $setting"; failed=1; }
done

echo "== systemd-analyze verify"
if ! output=$(SYSTEMD_UNIT_PATH="$units:" systemd-analyze verify "$unit" 2>&1) || [ -n "$output" ]; then
  printf '%s\n' "$output"
  echo "FAIL: systemd-analyze verify"
  failed=1
else
  echo "clean"
fi

echo "== systemd-analyze security --offline=yes"
report=$(systemd-analyze security --offline=yes --no-pager "$unit" 2>&1) || true
exposure=$(printf '%s\n' "$report" | sed -n 's/^→ Overall exposure level for [^:]*: \([0-9.]*\) .*/\1/p')
if [ -z "$exposure" ]; then
  printf '%s\n' "$report"
  echo "FAIL: no overall exposure level in the report"
  failed=1
else
  # What still counts against the unit, for whoever tightens it next.
  printf '%s\n' "$report" | grep '✗' || true
  printf '%s\n' "$report" | grep '^→'
  if awk -v e="$exposure" -v m="$max" 'BEGIN { exit !(e > m) }'; then
    echo "FAIL: exposure $exposure is above $max"
    failed=1
  fi
fi
exit "$failed"
