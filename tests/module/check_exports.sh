#!/usr/bin/env bash
# check_exports.sh NM READELF LIBRARY: the desktop library defines exactly the two entry points and
# the descriptor, needs no library but libc and libm, imports nothing from the C++ runtime and no
# power function, and keeps its taper tables in read-only data.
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
# The taper tables are constant data, so nothing computes them at load or run time. A stripped
# library has no local symbols to look at.
local_syms=$("$nm" "$lib" 2>/dev/null || true)
if [[ -n $local_syms ]]; then
  for table in pow4 pow0_5; do
    grep -Eq "^[0-9a-f]+ [rR] $table\$" <<<"$local_syms" || fail "$table is not read-only data"
  done
fi

echo "check_exports: $lib: exports $(echo $defined); needs $(echo $needed)"
