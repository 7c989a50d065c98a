#!/usr/bin/env bash
# jalv, a JACK host, loads each plugin of the bundle against a private JACK server on the dummy
# driver at 44.1 kHz. The plugin has run once jalv passes the latency the plugin reports from its
# run call on to JACK as the latency of its ports (lv2info must first list the bundle's presets
# for it). Then jalv lists the bundle's presets and loads
# each, and must show the knob values that presets.ttl gives it; then jalv's input is closed and
# it must exit cleanly, having printed no error.
# Usage: jalv_load.sh LV2_DIR URI...
set -euo pipefail
export LV2_PATH=$1
shift
export JACK_DEFAULT_SERVER=kestrovaine-jalv-$$
export JACK_NO_AUDIO_RESERVATION=1
work=$(mktemp -d)
jackd --no-realtime -d dummy -r 44100 -p 256 >"$work/jackd.log" 2>&1 &
jackd_pid=$!
cleanup() {
  kill "$jackd_pid" 2>/dev/null || true
  wait "$jackd_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
if ! jack_wait -w -t 20 >/dev/null; then
  echo "the JACK server did not start:" >&2
  cat "$work/jackd.log" >&2
  exit 1
fi

bundle=$LV2_PATH/kestrovaine.lv2
mapfile -t presets < <(sed -n -E 's/^<(urn:kestrovaine:preset:[^>]*)>$/\1/p' "$bundle/presets.ttl")
if ((${#presets[@]} == 0)); then
  echo "no presets in $bundle/presets.ttl" >&2
  exit 1
fi
# The knob lines jalv prints for a preset: its values in presets.ttl, in the port order.
expected_controls() {
  awk -v preset="<$1>" '
    $0 == preset { inside = 1; next }
    inside && /lv2:symbol/ { gsub(/[";]/, "", $2); symbol = $2 }
    inside && /pset:value/ { printf "%s = %.6f\n", symbol, $2 }
    inside && /\] \.$/ { exit }' "$bundle/presets.ttl"
}

mapfile -t labels < <(sed -n -E 's/^\trdfs:label "(.*)" ;$/\1/p' "$bundle/presets.ttl")

index=0
for uri in "$@"; do
  # lv2info, lilv's own report of a plugin, lists each preset by its label.
  info=$(lv2info "$uri")
  for label in "${labels[@]}"; do
    if ! sed -n '/Presets:/,/Port 0:/p' <<<"$info" | grep -q -F -x -e "	         $label" \
      -e "	Presets: $label"; then
      echo "lv2info does not list the preset $label for $uri:" >&2
      echo "$info" >&2
      exit 1
    fi
  done
  index=$((index + 1))
  client=kestrovaine_test_$index
  mkfifo "$work/in"
  jalv -x -n "$client" "$uri" <"$work/in" >"$work/out" 2>&1 &
  jalv_pid=$!
  exec 3>"$work/in"
  latency=""
  # jalv runs the plugin on JACK's thread; each query is a round trip to the server, so this
  # asks until the reported latency shows up, a bounded number of times.
  for _ in $(seq 2000); do
    kill -0 "$jalv_pid" 2>/dev/null || break
    latency=$(jack_lsp -l "$client:" 2>/dev/null |
      sed -n -E 's/.*port playback latency = \[ ([1-9][0-9]*) .*/\1/p' | head -n1)
    [[ -n $latency ]] && break
  done
  if [[ -n $latency ]]; then
    echo presets >&3
    for preset in "${presets[@]}"; do
      echo "preset $preset" >&3
    done
  fi
  exec 3>&-
  status=0
  wait "$jalv_pid" || status=$?
  rm -f "$work/in"
  if [[ -z $latency ]] || ((status != 0)) || grep -i -E 'error|fail|cannot' "$work/out" >&2; then
    echo "jalv did not run $uri cleanly (exit status $status):" >&2
    cat "$work/out" >&2
    exit 1
  fi
  output=$(tr -d '>' <"$work/out" | sed 's/^ *//')
  for preset in "${presets[@]}"; do
    want=$(expected_controls "$preset")
    if [[ $output != *"$preset"* || -z $want || $output != *"$want"* ]]; then
      echo "jalv did not load $preset for $uri with the values of presets.ttl:" >&2
      echo "$want" >&2
      cat "$work/out" >&2
      exit 1
    fi
  done
  echo "$uri ran under jalv at 44100 Hz, reporting a latency of $latency frames," \
    "and loaded ${#presets[@]} presets"
done
