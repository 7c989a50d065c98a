#!/usr/bin/env bash
# check_vector_isa.sh OBJDUMP LIBRARY: AVX-512 instructions (EVEX-encoded: first byte 0x62 after
# any legacy prefixes) appear only in functions of the avx512 namespace, so that the library runs
# on every x86-64-v3 processor; and both builds of the pipeline are there.
set -euo pipefail
objdump=$1 lib=$2
fail() {
  echo "check_vector_isa: $lib: $*" >&2
  exit 1
}
[[ -f $lib ]] || fail "no such file (build the default preset first)"

listing=$("$objdump" -d -w -C "$lib")
offenders=$(awk -F'\t' '
  /^[0-9a-f]+ <.*>:$/ { fn = $0; sub(/^[0-9a-f]+ </, "", fn); sub(/>:$/, "", fn); next }
  /^ *[0-9a-f]+:\t/ {
    n = split($2, bytes, " ")
    i = 1
    while (i <= n && bytes[i] ~ /^(26|2e|36|3e|64|65|66|67|f2|f3)$/) i++
    if (bytes[i] == "62" && fn !~ /^avx512::/) evex[fn]++
  }
  END { for (f in evex) print evex[f], f }' <<<"$listing")
[[ -z $offenders ]] || fail "AVX-512 instructions outside the avx512 namespace: $offenders"

for form in avx2 avx512; do
  grep -q "<$form::runFramesPipelined(" <<<"$listing" || fail "no $form::runFramesPipelined"
done
evex=$(awk -F'\t' '/^ *[0-9a-f]+:\t62 / { n++ } END { print n + 0 }' <<<"$listing")
echo "check_vector_isa: $lib: $evex AVX-512 instructions, all in the avx512 namespace"
