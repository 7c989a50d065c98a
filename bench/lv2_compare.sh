#!/usr/bin/env bash
# CPU cost of the Kestrovaine LV2 plugin beside Guitarix's amplifier plugins, same host, same
# file at each rate (44.1, 48 and 96 kHz unless RATES is given): one and eight instances in one process under lv2_rack (bench/lv2), which runs
# every instance in whole blocks the way a DAW or JACK does (128 frames unless BLOCK is given)
# and times only the run calls. "x RT" is seconds of audio per second of CPU; all figures are CPU
# seconds, the least of three runs. With KESTROVAINE_BASELINE_LV2 set to another build's lv2
# folder, that build's plugin is measured in the same run as well. Run after the default build:
#   bash bench/lv2_compare.sh [SECONDS] [BLOCK] [RATES]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
block=${2:-128}
read -r -a rates <<<"${3:-44100 48000 96000}"
build=build/default
peers=/usr/lib/lv2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# name|URI|LV2_PATH
plugins=("Kestrovaine|urn:kestrovaine:amp|$PWD/$build/lv2")
if [[ -n ${KESTROVAINE_BASELINE_LV2:-} ]]; then
  plugins+=("Kestrovaine baseline|urn:kestrovaine:amp|$(realpath "$KESTROVAINE_BASELINE_LV2")")
fi
plugins+=(
  "Gx Studio Preamp Mono|http://guitarix.sourceforge.net/plugins/gx_studiopre#studiopre|$peers"
  "GxMetalAmp|http://guitarix.sourceforge.net/plugins/gxmetal_amp#metal_amp|$peers"
)

# Least CPU seconds of the run calls over three lv2_rack runs with N instances.
rack_cpu() {
  local best=""
  for _ in 1 2 3; do
    local t
    t=$(LV2_PATH=$3 "$build/bench/lv2/lv2_rack" "$1" "$2" "$work/in.wav" --block "$block" \
      2>"$work/log" |
      sed -n -E 's/.*, ([0-9.]+) s CPU,.*/\1/p')
    [[ -n $t ]] || { echo "lv2_rack did not run $1:" >&2; cat "$work/log" >&2; exit 1; }
    best=$(awk -v a="$best" -v b="$t" 'BEGIN {print (a == "" || b < a) ? b : a}')
  done
  echo "$best"
}

declare -A per
for rate in "${rates[@]}"; do
  "$build/bench/lv2/lv2_make_signal" "$work/in.wav" "$seconds" "$rate"
  echo "file: $seconds s mono at $rate Hz, run in blocks of $block frames"
  printf '%-22s %9s %7s %9s %7s %10s %7s\n' plugin "1 inst" "x RT" "8 inst" "x RT" "per inst" \
    "% core"
  for entry in "${plugins[@]}"; do
    IFS='|' read -r name uri path <<<"$entry"
    one=$(rack_cpu "$uri" 1 "$path")
    eight=$(rack_cpu "$uri" 8 "$path")
    per[$name@$rate]=$(awk -v e="$eight" 'BEGIN {print e / 8}')
    awk -v n="$name" -v o="$one" -v e="$eight" -v s="$seconds" 'BEGIN {
      printf "%-22s %9.3f %7.1f %9.3f %7.1f %10.4f %7.3f\n", n, o, s / o, e, s / e, e / 8,
        100 * e / 8 / s }'
  done
  for entry in "${plugins[@]:1}"; do
    IFS='|' read -r name _ <<<"$entry"
    awk -v k="${per[Kestrovaine@$rate]}" -v g="${per[$name@$rate]}" -v n="$name" 'BEGIN {
      printf "Kestrovaine CPU per instance / %s: %.2f\n", n, k / g }'
  done
done
if [[ -n ${per[Kestrovaine@48000]:-} ]]; then
  for rate in "${rates[@]}"; do
    for entry in "${plugins[@]}"; do
      IFS='|' read -r name _ <<<"$entry"
      [[ $name == Kestrovaine* ]] || continue
      awk -v a="${per[$name@$rate]}" -v b="${per[$name@48000]}" -v n="$name" -v r="$rate" \
        'BEGIN { printf "%s at %d Hz / at 48000 Hz, per instance: %.2f\n", n, r, a / b }'
    done
  done
fi
