#!/usr/bin/env bash
# The exporter's systemd unit, installed the way deploy/systemd/install.sh installs it, passes
# `systemd-analyze verify` without a word and scores an exposure of at most MAX_EXPOSURE (default
# 2.0) in `systemd-analyze security --offline=yes`, while the cards stay visible to it.
# Needs corvane-smi on PATH (or CORVANE_SMI_BINDIR) and systemd 250 or later.
set -euo pipefail
cd "$(dirname "$0")/.."

max=${MAX_EXPOSURE:-2.0}
bindir=${CORVANE_SMI_BINDIR:-$(dirname "$(command -v corvane-smi)")}
systemd-analyze security --help | grep -q -- --offline ||
  { echo "systemd-analyze has no --offline: systemd 250 or later is needed" >&2; exit 1; }

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
sh deploy/systemd/install.sh --bindir "$bindir" --root "$root" --devices "$root/no-cards"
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
