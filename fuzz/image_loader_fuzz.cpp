// The image loader on arbitrary bytes (seeded with real images and hand-made faults): the C
// loader either refuses the file, with a status the desktop turns into an ImageError, or accepts
// an image whose regions are within its limits, which places at two base sets to the same image
// moved, and which is refused for an FPU short of the one it needs and only then.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host/pedal/loader/elf_image.h"
#include "host/pedal/loader/load_check.h"
#include "pedal/loader/kestrovaine_loader.h"

namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "property violated: %s\n", what);
        std::abort();
    }
}

// kv_place for each FPU at the given bases: refused for an FPU short of the image's need, and
// otherwise placed.
void checkFpus(const uint8_t* data, size_t size, const kv_image_info& info,
               const kestrovaine::host::RegionBases& bases) {
    std::vector<std::vector<uint8_t>> memory(KV_REGION_COUNT);
    kv_placement placement{};
    for (int r = 0; r < KV_REGION_COUNT; ++r) {
        memory[r].resize(info.region[r].size);
        placement.base[r] = bases[r];
        placement.memory[r] = memory[r].data();
        placement.capacity[r] = info.region[r].size;
    }
    for (kv_fpu fpu : {KV_FPU_NONE, KV_FPU_SP_D16, KV_FPU_DP_D16}) {
        const kv_target target{fpu};
        kv_loaded loaded{};
        const kv_status s = kv_place(data, size, &target, &placement, &loaded);
        check(fpu < info.fpu_needed ? s == KV_E_FPU : s == KV_OK,
              "an image is refused for its FPU exactly when the target's is short of it");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kestrovaine::host;
    kv_image_info info{};
    const kv_status checked = kv_check(data, size, &info);
    std::optional<ElfImage> image;
    try {
        image = ElfImage::fromBytes(std::vector<uint8_t>(data, data + size));
    } catch (const ImageError& e) {
        check(checked != KV_OK, "the desktop refuses only what the C loader refuses");
        check(std::strstr(e.what(), kv_status_text(checked)) != nullptr,
              "the desktop's message says the C loader's reason");
        return 0;
    }
    check(checked == KV_OK, "the desktop accepts only what the C loader accepts");
    for (const RegionInfo& r : image->regions()) check(r.size <= maxRegionBytes, "region limit");
    try {
        const PlacedImage a = placeImage(*image, {0x08000000, 0x08100000, 0x08200000});
        const PlacedImage b = placeImage(*image, {0x30200000, 0x00300000, 0x18000000});
        check(compareLoads(*image, a, b).empty(), "two loads are the same image, moved");
        checkFpus(data, size, info, b.bases);
    } catch (const ImageError&) {
        // Bases an image cannot take (alignment, MOVT carries) are refused, never misapplied.
    }
    return 0;
}
