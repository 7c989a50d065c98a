#!/usr/bin/env bash
# Real-time factor of the Kestrovaine LV2 plugin beside Guitarix's amplifier plugins, same host,
# same 60-second file at 48 kHz:
# - one instance under lv2apply (one frame per run call), the CPU time of the whole lv2apply
#   process, less that of a do-nothing plugin under lv2apply, which is the host's own share
#   (lv2apply reads and writes the file a frame at a time);
# - one and eight instances in one process under lv2_rack (bench/lv2), which runs every instance
#   a frame per call the way lv2apply does and times only the run calls.
# "x RT" is seconds of audio per second of CPU; all figures are CPU seconds, the least of three
# runs. Run after the default build:
#   bash bench/lv2_compare.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=build/default
export LV2_PATH=$PWD/$build/lv2:$PWD/$build/tests/plugin/lv2:/usr/lib/lv2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/bench/lv2/lv2_make_signal" "$work/in.wav" "$seconds" 48000

plugins=(
  "urn:kestrovaine:amp|Kestrovaine"
  "http://guitarix.sourceforge.net/plugins/gx_studiopre#studiopre|Gx Studio Preamp Mono"
  "http://guitarix.sourceforge.net/plugins/gxmetal_amp#metal_amp|GxMetalAmp"
)
probe=urn:kestrovaine:test:block-probe

# Least CPU seconds (user + system) of three lv2apply runs.
lv2apply_cpu() {
  local best=""
  for _ in 1 2 3; do
    local t
    t=$( { TIMEFORMAT='%U %S'; time lv2apply -i "$work/in.wav" -o "$work/out.wav" "$1" \
      >/dev/null 2>&1; } 2>&1 | awk '{print $1 + $2}')
    best=$(awk -v a="$best" -v b="$t" 'BEGIN {print (a == "" || b < a) ? b : a}')
  done
  echo "$best"
}

# Least CPU seconds of the run calls over three lv2_rack runs with N instances.
rack_cpu() {
  local best=""
  for _ in 1 2 3; do
    local t
    t=$("$build/bench/lv2/lv2_rack" "$1" "$2" "$work/in.wav" 2>/dev/null |
      sed -n -E 's/.*, ([0-9.]+) s CPU,.*/\1/p')
    best=$(awk -v a="$best" -v b="$t" 'BEGIN {print (a == "" || b < a) ? b : a}')
  done
  echo "$best"
}

host=$(lv2apply_cpu "$probe")
echo "file: $seconds s mono at 48000 Hz; lv2apply's own share (do-nothing plugin): $host s CPU"
printf '%-22s %9s %7s %9s %8s %9s %7s %9s %7s %10s\n' plugin "lv2apply" "x RT" "net" "x RT" \
  "1 inst" "x RT" "8 inst" "x RT" "per inst"
declare -A per
for entry in "${plugins[@]}"; do
  uri=${entry%%|*}
  name=${entry#*|}
  total=$(lv2apply_cpu "$uri")
  one=$(rack_cpu "$uri" 1)
  eight=$(rack_cpu "$uri" 8)
  per[$name]=$(awk -v e="$eight" 'BEGIN {print e / 8}')
  awk -v n="$name" -v t="$total" -v h="$host" -v o="$one" -v e="$eight" -v s="$seconds" 'BEGIN {
    net = t - h; if (net <= 0) net = 1e-9
    printf "%-22s %9.3f %7.1f %9.3f %8.1f %9.3f %7.1f %9.3f %7.1f %10.4f\n", n, t, s / t, net,
      s / net, o, s / o, e, s / e, e / 8 }'
done
for entry in "${plugins[@]:1}"; do
  name=${entry#*|}
  awk -v k="${per[Kestrovaine]}" -v g="${per[$name]}" -v n="$name" 'BEGIN {
    printf "Kestrovaine CPU per instance / %s: %.2f\n", n, k / g }'
done
