#!/usr/bin/env bash
# Every Kubernetes manifest in deploy/kubernetes validates offline, strictly (an unknown field is
# an error), against the oldest and the newest Kubernetes version we deploy to, with the schemas
# kubernetes-validate bundles. It runs in a virtual environment of its own.
set -euo pipefail
cd "$(dirname "$0")/.."

# Pinned: its bundled schemas are what a manifest is checked against.
validator="kubernetes-validate==1.37.0"
versions=(1.30.0 1.37.0)

venv=build/kubernetes-validate
if [ ! -x "$venv/bin/kubernetes-validate" ] ||
  [ "$("$venv/bin/kubernetes-validate" --version 2>&1)" != "${validator#*==}" ]; then
  python3 -m venv --clear "$venv"
  "$venv/bin/pip" install -q "$validator"
fi

shopt -s nullglob
manifests=(deploy/kubernetes/*.yaml deploy/kubernetes/*.yml)
if [ ${#manifests[@]} = 0 ]; then
  echo "FAIL: no manifest in deploy/kubernetes" >&2
  exit 1
fi
for version in "${versions[@]}"; do
  "$venv/bin/kubernetes-validate" --strict --kubernetes-version "$version" "${manifests[@]}"
done
