#!/usr/bin/env bash
# The exporter image's build steps, run outside an image builder (no image registry is reachable
# in CI): deploy/container/steps.sh builds the wheel from this checkout and installs it with the
# exporter's extra in a fresh virtual environment, exactly as the Containerfile calls it; then the
# exporter starts from that environment as an unprivileged user, writes its metrics, and writes
# nothing into the environment.
#   bash tools/check_container_steps.sh [WHEEL]   (a wheel given is installed instead of building)
set -euo pipefail
cd "$(dirname "$0")/.."

steps=deploy/container/steps.sh
containerfile=deploy/container/Containerfile
# The Containerfile must run the steps checked here, not commands of its own.
for verb in wheel install; do
  grep -q "steps.sh $verb " "$containerfile" ||
    { echo "FAIL: $containerfile does not run '$steps $verb'" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"

if [ $# -ge 1 ]; then
  wheel=$1
else
  echo "== steps.sh wheel"
  sh "$steps" wheel . "$work/wheels"
  wheel=$(ls "$work"/wheels/corvane_smi_py-*.whl)
fi
echo "== steps.sh install $(basename "$wheel")"
sh "$steps" install "$wheel" "$work/prefix"
python=$work/prefix/bin/python

echo "== only the exporter's extra"
"$python" -c "import corvane_smi_py, prometheus_client, yaml, bcrypt"
for test_only in pytest hypothesis mypy; do
  if "$python" -c "import $test_only" 2>/dev/null; then
    echo "FAIL: $test_only is installed, although only the exporter's extra was asked for" >&2
    exit 1
  fi
done

echo "== the exporter starts from it, as an unprivileged user"
mkdir -m 1777 "$work/out"
touch "$work/installed"
sleep 1 # a file written from now on is newer than the marker
as_user=()
if [ "$(id -u)" = 0 ]; then as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups); fi
env -i PATH=/usr/bin:/bin PYTHONDONTWRITEBYTECODE=1 \
  CORVANE_SMI_SIM_STATE="$work/out/simulator-state" CORVANE_SMI_SIM_PROFILE=server8 \
  "${as_user[@]}" "$work/prefix/bin/corvane-smi" exporter --simulator --once \
  --textfile "$work/out/corvane.prom"
cards=$(grep -c '^corvane_smi_card_info{.*simulated="true"' "$work/out/corvane.prom" || true)
if [ "$cards" != 8 ]; then
  echo "FAIL: $cards simulated cards in the metrics written, 8 expected" >&2
  exit 1
fi
written=$(find "$work/prefix" -newer "$work/installed" | head -n 5)
if [ -n "$written" ]; then
  echo "FAIL: the exporter wrote into its environment at run time:" >&2
  echo "$written" >&2
  exit 1
fi
echo "the exporter served 8 simulated cards from the image's environment"
