#!/usr/bin/env bash
# The renderer's figures: peak resident memory of a 1-minute and a 1-hour render (44.1 kHz stereo
# from sox through a pipe, so the reading, both rate conversions and the writing all stream; the
# output a 24-bit WAV in a temporary folder), then the wall time of eight 60-second files rendered
# into a folder at -j 1 and at -j 8, beside eight separate programs started at once (what the
# machine's free cores allow).
# Usage: bash bench/render_figures.sh [PROGRAM]   (default build/default/tools/kestrovaine)
set -euo pipefail
cd "$(dirname "$0")/.."
program=$(realpath "${1:-build/default/tools/kestrovaine}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "== Peak resident memory of a render (GNU time, maximum resident set size)"
for minutes in 1 60; do
  sox -n -r 44100 -c 2 -b 16 -t wav - synth $((minutes * 60)) pluck E2 pluck B2 gain -6 |
    /usr/bin/time -f "%M %e" -o "$work/time" \
      "$program" render - -o "$work/out.wav" --format pcm24 --quiet
  read -r kib seconds <"$work/time"
  printf '%3d min of audio: %7.1f MiB peak RSS, %6.1f s\n' "$minutes" "$(bc -l <<<"$kib/1024")" \
    "$seconds"
  rm -f "$work/out.wav"
done

echo
echo "== Eight 60-second files (48 kHz mono) into a folder"
mkdir -p "$work/in"
for i in 1 2 3 4 5 6 7 8; do
  sox -n -r 48000 -c 1 -b 16 "$work/in/take$i.wav" synth 60 pluck $((80 + 10 * i)) gain -6
done
for jobs in 1 8; do
  rm -rf "$work/out"
  /usr/bin/time -f "%e %U %S" -o "$work/time" \
    "$program" render "$work"/in/*.wav -o "$work/out/" -j "$jobs" --quiet
  read -r wall user system <"$work/time"
  printf -- '-j %d: %6.2f s wall, %6.2f s of processor time\n' "$jobs" "$wall" \
    "$(bc -l <<<"$user + $system")"
  [[ $jobs == 1 ]] && one=$wall
done
# The ceiling the machine allows just now: the same eight files as eight programs at once.
start=$(date +%s.%N)
for f in "$work"/in/*.wav; do
  "$program" render "$f" -o "$work/alone-$(basename "$f")" --quiet &
done
wait
printf 'eight programs at once: %6.2f s wall\n' "$(bc -l <<<"$(date +%s.%N) - $start")"
printf 'speed-up at -j 8: %.1fx (on %d cores; load average %s)\n' "$(bc -l <<<"$one / $wall")" \
  "$(nproc)" "$(cut -d' ' -f1 /proc/loadavg)"
