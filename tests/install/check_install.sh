#!/usr/bin/env bash
# check_install.sh BUILD_DIR CXX: `cmake --install` into a staging folder (DESTDIR) under a prefix
# other than the configured one lays out the command, the man page, the library with its SONAME,
# header and pkg-config file, the LV2 bundle and the images; a program built from the installed
# header and library through pkg-config runs the module; a C99 program built from the installed
# headers and loader source places the installed image; the installed command runs, and takes the
# image installed beside it; lilv finds both plugins in the installed bundle.
set -euo pipefail
build=$1 cxx=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "check_install: $*" >&2
  exit 1
}
prefix=/opt/kestrovaine-check
DESTDIR=$work/stage cmake --install "$build" --prefix "$prefix" >/dev/null
root=$work/stage$prefix

for f in bin/kestrovaine share/man/man1/kestrovaine.1 include/kestrovaine/algorithm.h \
  include/kestrovaine/kestrovaine_loader.h share/kestrovaine/loader/kestrovaine_loader.c \
  lib/lv2/kestrovaine.lv2/manifest.ttl lib/lv2/kestrovaine.lv2/kestrovaine_lv2.so \
  lib/lv2/kestrovaine.lv2/libkestrovaine.so; do
  [[ -f $root/$f ]] || fail "no $f in the install tree"
done
pc=$(find "$root" -name kestrovaine.pc)
[[ -n $pc ]] || fail "no kestrovaine.pc"
lib=$(find "$root" -name 'libkestrovaine.so.*.*')
[[ -n $lib ]] || fail "no versioned libkestrovaine.so"
soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\].*/\1/p')
[[ $soname =~ ^libkestrovaine\.so\.[0-9]+$ ]] || fail "SONAME '$soname'"
[[ -e $(dirname "$lib")/$soname && -e $(dirname "$lib")/libkestrovaine.so ]] ||
  fail "no $soname or libkestrovaine.so link beside $lib"
for image in "$build"/../arm/Algorithm.axf; do
  [[ ! -f $image || -f $root/share/kestrovaine/Algorithm.axf ]] || fail "the image is not installed"
done

cat >"$work/use.cpp" <<'PROGRAM'
#include <kestrovaine/algorithm.h>

#include <cstdio>

int main() {
    const KnobParams knobs{50, 50, 50, 50, 50};
    KestrovaineInit(&knobs);
    float frames[2 * 64] = {};
    frames[0] = 0.5f;
    const uint8_t run = 1;
    KestrovaineProcess(frames, 64, &knobs, 0, &run);
    const bool sounds = frames[2 * 63] != 0.0f && frames[2 * 63] == frames[2 * 63 + 1];
    std::printf("%s\n", sounds ? "ok" : "silent");
}
PROGRAM
flags=$(PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --cflags --libs kestrovaine)
# shellcheck disable=SC2086
"$cxx" -std=c++20 "$work/use.cpp" -o "$work/use" $flags
[[ $(LD_LIBRARY_PATH=$(dirname "$lib") "$work/use") == ok ]] || fail "the installed library does not run"

# A firmware's view: the installed headers and the loader's source as C99, checking and placing
# the installed image.
if [[ -f $root/share/kestrovaine/Algorithm.axf ]]; then
  cat >"$work/firmware.c" <<'PROGRAM'
#include <kestrovaine/algorithm.h>
#include <kestrovaine/kestrovaine_loader.h>

#include <stdio.h>
#include <stdlib.h>

static uint8_t code[1 << 16], constants[1 << 14], state[1 << 14];

int main(int argc, char** argv) {
    static uint8_t image[1 << 17];
    FILE* f = fopen(argv[argc - 1], "rb");
    size_t size = f ? fread(image, 1, sizeof image, f) : 0;
    struct kv_target target = {KV_FPU_DP_D16};
    struct kv_placement p = {{0x00200000u, 0x00300000u, 0x20200000u},
                             {code, constants, state},
                             {sizeof code, sizeof constants, sizeof state}};
    struct kv_loaded loaded;
    kv_status status = kv_place(image, size, &target, &p, &loaded);
    const AlgorithmHeader* d = (const AlgorithmHeader*)(const void*)code;
    if (status != KV_OK) {
        printf("%s\n", kv_status_text(status));
        return 1;
    }
    printf("%s\n", d->algorithmId == KESTROVAINE_ALGORITHM_ID ? "ok" : "wrong descriptor");
    return 0;
}
PROGRAM
  cc -std=c99 -pedantic -Wall -Wextra -Werror -I"$root/include" -I"$root/include/kestrovaine" \
    "$work/firmware.c" "$root/share/kestrovaine/loader/kestrovaine_loader.c" -o "$work/firmware" ||
    fail "the installed headers and loader do not build as C99"
  out=$("$work/firmware" "$root/share/kestrovaine/Algorithm.axf")
  [[ $out == ok ]] || fail "the installed loader does not place the installed image: $out"
fi

"$root/bin/kestrovaine" --version | grep -q '^kestrovaine [0-9]' || fail "--version"
if [[ -f $root/share/kestrovaine/Algorithm.axf ]]; then
  echo "not an image" >"$root/share/kestrovaine/Algorithm.axf"
  if err=$("$root/bin/kestrovaine" render -q -o "$work/out.wav" --engine image 2>&1); then
    fail "the installed command ran another image than the installed one"
  fi
  [[ $err == *"ELF header"* ]] || fail "the installed command did not take the installed image: $err"
fi

# Parallel renders load private copies of the library installed beside the command.
"$root/bin/kestrovaine" render -q -o "$work/a.wav" --gain 60
cp "$work/a.wav" "$work/b.wav"
cp "$lib" "$work/library.saved"
echo "not a library" >"$lib"
err=$("$root/bin/kestrovaine" render -j 2 -o "$work/batch/" "$work/a.wav" "$work/b.wav" 2>&1 || true)
cp "$work/library.saved" "$lib"
[[ $err == *"$root/lib"*"libkestrovaine.so"*"one file at a time"* ]] ||
  fail "parallel renders did not take the installed library: $err"

found=$(LV2_PATH=$root/lib/lv2 lv2ls)
for uri in urn:kestrovaine:amp urn:kestrovaine:amp-stereo urn:kestrovaine:amp-dual-mono; do
  grep -qx "$uri" <<<"$found" || fail "lv2ls finds [$found] in the installed bundle"
done
echo "check_install: the install tree under $prefix holds everything and runs"
