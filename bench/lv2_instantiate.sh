#!/usr/bin/env bash
# Instantiate time of the Kestrovaine LV2 plugin at the common rates: 64 instances in one process
# under lv2_rack (bench/lv2), wall time of lilv_plugin_instantiate for the first (which also
# loads the plugin's library) and the mean and longest of the others. With
# KESTROVAINE_LV2 set to another build's lv2 folder, that build's plugin is measured. Run after
# the default build:
#   bash bench/lv2_instantiate.sh [INSTANCES]
set -euo pipefail
cd "$(dirname "$0")/.."
instances=${1:-64}
build=build/default
lv2=$(realpath "${KESTROVAINE_LV2:-$build/lv2}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '%8s %12s %12s %12s\n' rate "first (ms)" "mean (ms)" "most (ms)"
for rate in 44100 48000 88200 96000 192000 768000; do
  "$build/bench/lv2/lv2_make_signal" "$work/in.wav" 0.1 "$rate"
  LV2_PATH=$lv2 "$build/bench/lv2/lv2_rack" urn:kestrovaine:amp "$instances" "$work/in.wav" |
    sed -n -E "s/.*instantiate ([0-9.]+) ms the first, then ([0-9.]+) ms mean, ([0-9.]+) ms.*/\1 \2 \3/p" |
    awk -v r="$rate" '{ printf "%8d %12.2f %12.2f %12.2f\n", r, $1, $2, $3 }'
done
