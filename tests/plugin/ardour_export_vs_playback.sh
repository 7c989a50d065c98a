#!/usr/bin/env bash
# Ardour 7 headless, on its dummy backend: a session with a take of noise on a track, the plugin
# on it, and knob steps at frames no block size divides. At each block size the session is
# exported, then played back while a second track records the master bus. At 48 and at 44.1 kHz
# the exports and the playbacks at 64 and 1024 frames a cycle must all be the same bits; at
# 48 kHz they must also be those of `kestrovaine render --flush-denormals --block 64` of the same
# input and steps.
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

# Runs session.lua in ardour7-lua, its output in $work/log. Ardour 7.3 now and then corrupts its
# own heap, its exporter as it finishes a file or the session as it closes, with no plugin in the
# session as well, and the process dies of SIGABRT or SIGSEGV, in about one run of five; such a
# run is made again (a session made afresh), five times at most.
ardour_lua() {
  local status attempt
  for attempt in 1 2 3 4 5 6; do
    [[ $1 != make ]] || rm -rf "$2"
    status=0
    timeout 120 ardour7-lua "$here/ardour/session.lua" "$@" >"$work/log" 2>&1 || status=$?
    if ((status == 0)); then
      return 0
    fi
    if ((status != 134 && status != 139)); then
      break
    fi
    echo "ardour7-lua died of signal $((status - 128)) (attempt $attempt of 6)"
  done
  echo "ardour7-lua session.lua $* failed (exit status $status):" >&2
  cat "$work/log" >&2
  return 1
}

# Makes a session at a rate in $work and runs it at each block size; at 48 kHz writes the render
# of what the plugin hears there with the same steps to $work/render-48000.wav. Sets length.
run_session() {
  local rate=$1 session=$work/session-$1 out=$work/out-$1
  mkdir -p "$out"
  ardour_lua make "$session" kestrovaine "$rate" 4.5
  local fields take=() steps=()
  length=""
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
  local block
  for block in "${blocks[@]}"; do
    ardour_lua run "$session" kestrovaine "$rate" "$block" "$out"
  done
  # The render converts other rates with another resampler, libsoxr's over the whole file.
  ((rate == 48000)) || return 0

  python3 "$here/ardour/compare.py" input "${take[0]}" "${take[1]}" "${take[2]}" "${take[3]}" \
    "$rate" "$length" "$work/input-$rate.wav"
  local header=time_s step knob frame value row index=0 column
  for step in "${steps[@]}"; do
    read -r _ knob _ <<<"$step"
    header+=",$knob"
  done
  {
    echo "$header"
    for step in "${steps[@]}"; do
      read -r frame _ value <<<"$step"
      row=$(awk -v frame="$frame" -v rate="$rate" 'BEGIN { printf "%.9f", frame / rate }')
      for ((column = 0; column < ${#steps[@]}; ++column)); do
        if ((column == index)); then row+=",$value"; else row+=","; fi
      done
      echo "$row"
      index=$((index + 1))
    done
  } >"$work/knobs-$rate.csv"
  "$cli" render "$work/input-$rate.wav" -o "$work/render-$rate.wav" --flush-denormals --block 64 \
    --automation "$work/knobs-$rate.csv" --channels 1 --quiet
}

run_session 48000
python3 "$here/ardour/compare.py" runs "$work/out-48000" 48000 "$length" 0 "${blocks[@]}" \
  --render "$work/render-48000.wav"

run_session 44100
python3 "$here/ardour/compare.py" runs "$work/out-44100" 44100 "$length" 0 "${blocks[@]}"
