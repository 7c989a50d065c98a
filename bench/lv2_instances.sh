#!/usr/bin/env bash
# What many instances of the Kestrovaine LV2 plugin hold of one process: bytes in in-memory files,
# descriptors, mappings and resident memory, as lv2_rack (bench/lv2) counts them before the first
# instantiate and after the last. With KESTROVAINE_BASELINE_LV2 set to another build's lv2 folder,
# that build's plugin is measured in the same run as well. Run after the default build:
#   bash bench/lv2_instances.sh [INSTANCES] [RATE]
set -euo pipefail
cd "$(dirname "$0")/.."
instances=${1:-64}
rate=${2:-48000}
build=build/default
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/bench/lv2/lv2_make_signal" "$work/in.wav" 0.1 "$rate"
lv2s=("$PWD/$build/lv2")
[[ -n ${KESTROVAINE_BASELINE_LV2:-} ]] && lv2s+=("$(realpath "$KESTROVAINE_BASELINE_LV2")")
for lv2 in "${lv2s[@]}"; do
  line=$(LV2_PATH=$lv2 "$build/bench/lv2/lv2_rack" urn:kestrovaine:amp "$instances" "$work/in.wav" |
    grep 'in-memory files')
  echo "$lv2: $line"
done
