#!/usr/bin/env bash
# The plugin's window in jalv.gtk3 on a private X server (Xvfb) and a private JACK server on the
# dummy driver: the window opens at its size; its picture matches the committed reference within
# a tolerance; then, with a metronome playing into the plugin, dragging the Master knob up with a
# synthetic mouse (xdotool) raises the level the plugin reports on its meter port, so the drag
# moved the port. Skips (exit 77) where Xvfb, jalv.gtk3, xdotool or jack_metro is missing or no
# X server starts. With KESTROVAINE_REGENERATE_UI=1 the reference is rewritten instead.
# Usage: ui_jalv.sh LV2_DIR WINDOW_SHOT REFERENCE.png [PICTURE_AFTER_DRAG.png]
set -euo pipefail
lv2=$(realpath "$1") shot=$2 reference=$3 after=${4:-}
for program in Xvfb jalv.gtk3 xdotool jack_metro jackd; do
  command -v "$program" >/dev/null || { echo "skipped: no $program"; exit 77; }
done
work=$(mktemp -d)
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; --i)); do
    kill "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
exec 3>&-
for _ in $(seq 50); do [[ -s $work/display ]] && break; sleep 0.1; done
[[ -s $work/display ]] || { echo "skipped: no X server started"; cat "$work/xvfb.log"; exit 77; }
export DISPLAY=:$(head -n1 "$work/display")

export JACK_DEFAULT_SERVER=kestrovaine-ui-$$
export JACK_NO_AUDIO_RESERVATION=1
jackd --no-realtime -d dummy -r 48000 -p 256 >"$work/jackd.log" 2>&1 &
pids+=($!)
jack_wait -w -t 20 >/dev/null 2>&1 || { echo "the JACK server did not start:" >&2; cat "$work/jackd.log" >&2; exit 1; }

LV2_PATH=$lv2 stdbuf -oL jalv.gtk3 --print-controls --jack-name kv_ui -x urn:kestrovaine:amp \
  >"$work/jalv.log" 2>&1 &
pids+=($!)
window=""
for _ in $(seq 100); do
  for id in $(xdotool search --name '^Kestrovaine$' 2>/dev/null); do
    size=$(xwininfo -id "$id" 2>/dev/null | awk '/Width:/ {w = $2} /Height:/ {h = $2} END {print w "x" h}')
    [[ $size == 620x340 ]] && window=$id
  done
  [[ -n $window ]] && break
  sleep 0.1
done
[[ -n $window ]] || { echo "the plugin's window did not open:" >&2; cat "$work/jalv.log" >&2; exit 1; }
sleep 1

if [[ ${KESTROVAINE_REGENERATE_UI:-} == 1 ]]; then
  "$shot" "$window" "$reference"
  echo "wrote $reference"
else
  "$shot" "$window" "$work/shot.png" "$reference" 0.01 || {
    echo "the window's picture differs from $reference (this one: $work/shot.png)" >&2
    cp "$work/shot.png" "${TMPDIR:-/tmp}/kestrovaine-ui-shot.png"
    echo "kept as ${TMPDIR:-/tmp}/kestrovaine-ui-shot.png" >&2
    exit 1
  }
fi

# The loudest level the plugin reported over the next 1.5 seconds: six beats of the metronome.
level() {
  local from
  from=$(wc -l <"$work/jalv.log")
  sleep 1.5
  tail -n +"$((from + 1))" "$work/jalv.log" | awk '$1 == "level" { if ($3 > m) m = $3 } END { printf "%.6f\n", m }'
}
jack_metro -n metro -b 240 -f 440 -D 50 >"$work/metro.log" 2>&1 &
pids+=($!)
connected=""
for _ in $(seq 50); do
  jack_connect metro:240_bpm kv_ui:in >/dev/null 2>&1 && connected=1 && break
  sleep 0.1
done
[[ -n $connected ]] || { echo "cannot connect the metronome:" >&2; jack_lsp >&2; exit 1; }
sleep 1
before=$(level)
# Master sits at x 160; drag it from its centre 60 pixels up, a little under a third of a turn.
xdotool mousemove --window "$window" 160 90 mousedown 1 mousemove --window "$window" 160 60 \
  mousemove --window "$window" 160 30 mouseup 1
sleep 0.5
later=$(level)
echo "level with Master at its default: $before; after the drag: $later"
awk -v a="$before" -v b="$later" 'BEGIN { exit !(a > 0 && b > 1.5 * a) }' || {
  echo "dragging Master did not raise the level" >&2
  exit 1
}
[[ -z $after ]] || "$shot" "$window" "$after"
grep -i -E 'error|critical' "$work/jalv.log" >&2 && exit 1
exit 0
