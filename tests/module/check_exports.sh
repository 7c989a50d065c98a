#!/usr/bin/env bash
# check_exports.sh NM READELF LIBRARY: the desktop library defines exactly the two entry points and
# the descriptor, needs no library but libc and libm, and imports nothing from the C++ runtime and
# no power function.
set -euo pipefail
nm=$1 readelf=$2 lib=$3
fail() {
  echo "check_exports: $lib: $*" >&2
  exit 1
}
[[ -f $lib ]] || fail "no such file (build the default preset first)"

# Version-node names are absolute symbols (type A), not exports.
defined=$("$nm" -D --defined-only "$lib" | awk '$2 != "A" { sub(/@.*/, "", $3); print $3 }' | sort)
expected=$(printf '%s\n' KestrovaineInit KestrovaineProcess algorithmHeader | sort)
[[ $defined == "$expected" ]] || fail "defines [$(echo $defined)], expected [$(echo $expected)]"

# Name -> type of each defined dynamic symbol.
types=$("$readelf" --dyn-syms -W "$lib" | awk '$7 != "UND" && $5 == "GLOBAL" { print $8, $4 }')
for want in "KestrovaineInit FUNC" "KestrovaineProcess FUNC" "algorithmHeader OBJECT"; do
  grep -qx "$want" <<<"$types" || fail "expected a global $want, found: $(echo $types)"
done

needed=$("$readelf" -d -W "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\].*/\1/p')
for n in $needed; do
  case $n in
    libc.so.* | libm.so.*) ;;
    *) fail "needs $n; only libc and libm are allowed" ;;
  esac
done

undefined=$("$nm" -D --undefined-only "$lib" | awk '{ print $NF }')
while read -r sym; do
  [[ -z $sym ]] && continue
  case $sym in
    *@GLIBCXX* | *@CXXABI* | *@GCC_*) fail "imports $sym from the C++ or compiler runtime" ;;
    pow | pow@* | powf | powf@* | powl | powl@*) fail "imports $sym: the tapers are tables" ;;
  esac
done <<<"$undefined"
echo "check_exports: $lib: exports $(echo $defined); needs $(echo $needed)"
