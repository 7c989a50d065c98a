#!/usr/bin/env bash
# check_vector_isa.sh OBJDUMP FILE...: instructions beyond the x86-64 baseline (VEX- or
# EVEX-encoded, that is AVX, AVX2, FMA, BMI and AVX-512, whose first byte after any segment or
# address-size prefix is 0xc4, 0xc5 or 0x62 in 64-bit mode, and POPCNT, LZCNT, MOVBE, CRC32)
# appear only in functions of the x86_64_v3 namespace, which the frame loop calls only where the
# processor has AVX2 and FMA; so that each file runs on any x86-64. The first file, the library,
# must hold the pipeline. TZCNT is left alone: compilers emit its encoding for any x86-64 where a
# zero input cannot occur, since older processors run it as BSF with the same result.
set -euo pipefail
objdump=$1
shift
fail() {
  echo "check_vector_isa: $*" >&2
  exit 1
}
for file in "$@"; do
  [[ -f $file ]] || fail "$file: no such file (build the default preset first)"
  listing=$("$objdump" -d -w "$file")
  offenders=$(awk -F'\t' '
    /^[0-9a-f]+ <.*>:$/ { fn = $0; sub(/^[0-9a-f]+ </, "", fn); sub(/>:$/, "", fn); next }
    /^ *[0-9a-f]+:\t/ {
      n = split($2, bytes, " ")
      i = 1
      while (i <= n && bytes[i] ~ /^(26|2e|36|3e|64|65|67)$/) i++
      beyond = bytes[i] ~ /^(c4|c5|62)$/ || $3 ~ /^(popcnt|lzcnt|movbe|crc32)/
      # Mangled: the namespace, or a local entity or const member of one of its functions.
      if (beyond && fn ~ /^_ZZ?NK?9x86_64_v3/) inside++
      else if (beyond) count[fn]++
    }
    END {
      for (f in count) print count[f], f
      print "inside", inside + 0
    }' <<<"$listing")
  inside=$(awk '$1 == "inside" {print $2}' <<<"$offenders")
  outside=$(grep -v '^inside ' <<<"$offenders" | c++filt || true)
  [[ -z $outside ]] || fail "$file: instructions beyond x86-64 outside the x86_64_v3 namespace:
$outside"
  if [[ $file == "$1" ]]; then
    grep -q "<_ZN9x86_64_v311runPipelineEPfjPVKh>:" <<<"$listing" ||
      fail "$file: no x86_64_v3::runPipeline"
  fi
  echo "check_vector_isa: $file: $inside instructions beyond x86-64, all in the x86_64_v3 namespace"
done
