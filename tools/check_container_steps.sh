#!/usr/bin/env bash
# The images' build steps, run outside an image builder (no image registry is reachable in CI):
# deploy/container/steps.sh builds the wheel from this checkout once and installs it in a fresh
# virtual environment per image, exactly as the Containerfile calls it: with the exporter's
# extra (the default), then the exporter starts from that environment as an unprivileged user
# and writes its metrics; with the kubernetes extra (EXTRAS=kubernetes), then the device plugin
# starts from it on the simulator's cards, serves its socket and stops on SIGTERM. Neither writes
# into its environment.
#   bash tools/check_container_steps.sh [WHEEL]   (a wheel given is installed instead of building)
set -euo pipefail
cd "$(dirname "$0")/.."

steps=deploy/container/steps.sh
containerfile=deploy/container/Containerfile
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
# The Containerfile must run the steps checked here, not commands of its own, with the extras of
# its build argument, the exporter's by default.
for verb in wheel install; do
  grep -q "steps.sh $verb " "$containerfile" || fail "$containerfile does not run '$steps $verb'"
done
grep -q '^ARG EXTRAS=exporter$' "$containerfile" || fail "$containerfile: no 'ARG EXTRAS=exporter'"
grep -q 'steps.sh install .* "$EXTRAS"' "$containerfile" ||
  fail "$containerfile does not install the extras of its EXTRAS argument"

work=$(mktemp -d)
plugin=
cleanup() {
  if [ -n "$plugin" ]; then kill "$plugin" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
chmod 755 "$work"

if [ $# -ge 1 ]; then
  wheel=$1
else
  echo "== steps.sh wheel"
  sh "$steps" wheel . "$work/wheels"
  wheel=$(ls "$work"/wheels/corvane_smi_py-*.whl)
fi

as_user=()
if [ "$(id -u)" = 0 ]; then as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups); fi
# Run as the image would: a bare environment, an unprivileged user, the simulator's server8 host.
# A command, not a function, so that a process started in the background is the tool itself.
run=(
  env -i PATH=/usr/bin:/bin PYTHONDONTWRITEBYTECODE=1
  CORVANE_SMI_SIM_STATE="$work/out/simulator-state" CORVANE_SMI_SIM_PROFILE=server8
  "${as_user[@]}"
)
only_extra() {
  local python=$1 extra=$2 absent
  shift 2
  for absent in "$@" pytest hypothesis mypy; do
    if "$python" -c "import $absent" 2>/dev/null; then
      fail "$absent is installed, although only the $extra extra was asked for"
    fi
  done
}
mkdir -m 1777 "$work/out"

echo "== steps.sh install $(basename "$wheel")   (the exporter's image)"
sh "$steps" install "$wheel" "$work/exporter"
python=$work/exporter/bin/python
echo "== only the exporter's extra"
"$python" -c "import corvane_smi_py, prometheus_client, yaml, bcrypt"
only_extra "$python" exporter grpc google.protobuf
echo "== the exporter starts from it, as an unprivileged user"
touch "$work/installed"
sleep 1 # a file written from now on is newer than the marker
"${run[@]}" "$work/exporter/bin/corvane-smi" exporter --simulator --once --textfile "$work/out/corvane.prom"
cards=$(grep -c '^corvane_smi_card_info{.*simulated="true"' "$work/out/corvane.prom" || true)
[ "$cards" = 8 ] || fail "$cards simulated cards in the metrics written, 8 expected"
written=$(find "$work/exporter" -newer "$work/installed" | head -n 5)
[ -z "$written" ] || fail "the exporter wrote into its environment at run time: $written"
echo "the exporter served 8 simulated cards from the image's environment"

echo "== steps.sh install $(basename "$wheel") kubernetes   (the device plugin's image)"
sh "$steps" install "$wheel" "$work/plugin" kubernetes
python=$work/plugin/bin/python
echo "== only the plugin's extra"
"$python" -c "import corvane_smi_py, grpc, corvane_smi_deviceplugin.proto.deviceplugin_pb2"
only_extra "$python" kubernetes prometheus_client yaml bcrypt
echo "== the device plugin starts from it, serves its socket and stops on SIGTERM"
mkdir -m 1777 "$work/sockets"
touch "$work/installed"
sleep 1
"${run[@]}" "$work/plugin/bin/corvane-smi" device-plugin --simulator --socket-dir "$work/sockets" \
  2>"$work/out/plugin.log" &
plugin=$!
socket=$work/sockets/corvane.com_npu.sock
for _ in $(seq 300); do
  [ -S "$socket" ] && break
  kill -0 "$plugin" 2>/dev/null || break
  sleep 0.1
done
[ -S "$socket" ] || { cat "$work/out/plugin.log" >&2; fail "the plugin served no socket in 30 s"; }
kill -TERM "$plugin"
status=0
wait "$plugin" || status=$?
plugin=
cat "$work/out/plugin.log"
[ "$status" = 0 ] || fail "the plugin exited with $status on SIGTERM, 0 expected"
[ ! -e "$socket" ] || fail "the plugin left its socket behind"
healthy=$(grep -c 'appeared: Healthy' "$work/out/plugin.log" || true)
[ "$healthy" = 8 ] || fail "$healthy cards listed Healthy, 8 expected"
grep -q 'the cards are SIMULATED' "$work/out/plugin.log" || fail "the plugin did not say SIMULATED"
written=$(find "$work/plugin" -newer "$work/installed" | head -n 5)
[ -z "$written" ] || fail "the plugin wrote into its environment at run time: $written"
echo "the device plugin served 8 simulated cards from the image's environment"
