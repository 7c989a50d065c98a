#!/usr/bin/env bash
# Ardour 7 headless, on its dummy backend: a session with a take of noise on a track, the plugin
# on it, and knob steps at frames no block size divides. At each block size the session is
# exported, then played back while a second track records the master bus. At 48 kHz the exports
# and the playbacks at 64 and 1024 frames a cycle must all be the same bits, and those of
# `kestrovaine render --flush-denormals --block 64` of the same input and steps.
# Exits 77 (CTest's skip) where Ardour's headless tools are not installed.
# Usage: ardour_export_vs_playback.sh LV2_DIR KESTROVAINE
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if ! command -v ardour7-lua >/dev/null; then
  echo "skipped: ardour7-lua (Debian's ardour package) is not installed"
  exit 77
fi
lv2_dir=$(realpath "$1")
cli=$2
blocks=(64 1024)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Ardour's configuration and caches live in the test's folder, and only this build's bundle is
# on its LV2 path next to the system's.
export LV2_PATH=$lv2_dir HOME=$work/home XDG_CONFIG_HOME=$work/config XDG_CACHE_HOME=$work/cache \
  XDG_DATA_HOME=$work/data
mkdir -p "$HOME" "$XDG_CONFIG_HOME/ardour7/export"
cp "$here/ardour/float.format" "$here/ardour/float.preset" "$XDG_CONFIG_HOME/ardour7/export/"

# Runs session.lua in ardour7-lua, its output in $work/log. Ardour 7.3's exporter now and then
# corrupts its own heap as it finishes a file, with no plugin in the session as well, and the
# process dies of SIGABRT or SIGSEGV; such a run is made again, twice at most.
ardour_lua() {
  local status
  for attempt in 1 2 3; do
    status=0
    timeout 120 ardour7-lua "$here/ardour/session.lua" "$@" >"$work/log" 2>&1 || status=$?
    if ((status == 0)); then
      return 0
    fi
    if ((status != 134 && status != 139)); then
      break
    fi
    echo "ardour7-lua died of signal $((status - 128)) (attempt $attempt of 3)"
  done
  echo "ardour7-lua session.lua $* failed (exit status $status):" >&2
  cat "$work/log" >&2
  return 1
}

rate=48000
session=$work/session-$rate
out=$work/out-$rate
mkdir -p "$out"
ardour_lua make "$session" kestrovaine "$rate" 4.5
take=() steps=() length=""
while IFS=$'\t' read -r -a fields; do
  case ${fields[0]} in
    input) take=("${fields[@]:1}") ;;
    step) steps+=("${fields[1]} ${fields[2]} ${fields[3]}") ;;
    length) length=${fields[1]} ;;
  esac
done <"$work/log"
if ((${#take[@]} != 4 || ${#steps[@]} == 0)) || [[ -z $length ]]; then
  echo "session.lua make did not describe its session:" >&2
  cat "$work/log" >&2
  exit 1
fi

for block in "${blocks[@]}"; do
  ardour_lua run "$session" kestrovaine "$rate" "$block" "$out"
done

# The render of what the plugin hears, with the same steps.
python3 "$here/ardour/compare.py" input "${take[0]}" "${take[1]}" "${take[2]}" "${take[3]}" \
  "$rate" "$length" "$work/input.wav"
{
  header=time_s
  for step in "${steps[@]}"; do
    read -r _ knob _ <<<"$step"
    header+=",$knob"
  done
  echo "$header"
  index=0
  for step in "${steps[@]}"; do
    read -r frame _ value <<<"$step"
    row=$(awk -v frame="$frame" -v rate="$rate" 'BEGIN { printf "%.9f", frame / rate }')
    for ((column = 0; column < ${#steps[@]}; ++column)); do
      if ((column == index)); then row+=",$value"; else row+=","; fi
    done
    echo "$row"
    index=$((index + 1))
  done
} >"$work/knobs.csv"
"$cli" render "$work/input.wav" -o "$work/render.wav" --flush-denormals --block 64 \
  --automation "$work/knobs.csv" --channels 1 --quiet

python3 "$here/ardour/compare.py" runs "$out" "$rate" "$length" 0 "${blocks[@]}" \
  --render "$work/render.wav"
