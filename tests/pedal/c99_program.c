/* A firmware's use of the boundary header and the loader, as C99: each image given on the
 * command line is checked and placed for the FPU it needs, its descriptor read through the
 * header's layout, and the double-precision one refused on a single-precision FPU. */
#include <stdio.h>
#include <string.h>

#include "module/algorithm.h"
#include "pedal/loader/kestrovaine_loader.h"

/* Where the end marker lies in the pedal's 32-bit layout, whatever this machine's pointers. */
#define descriptor_end_marker 0x24u

static uint8_t image[1 << 18];
static uint8_t code[1 << 16], constants[1 << 14], state[1 << 14];

static uint32_t word_at(const uint8_t* memory, size_t offset) {
    uint32_t word;
    memcpy(&word, memory + offset, sizeof word);
    return word;
}

static int place(const char* path, enum kv_fpu fpu) {
    FILE* file = fopen(path, "rb");
    size_t size;
    struct kv_image_info info;
    struct kv_target target;
    struct kv_placement placement = {{0x00200000u, 0x00300000u, 0x20200000u},
                                     {code, constants, state},
                                     {sizeof code, sizeof constants, sizeof state}};
    struct kv_loaded loaded;
    kv_status status;
    if (file == NULL) {
        fprintf(stderr, "%s: cannot be opened\n", path);
        return 1;
    }
    size = fread(image, 1, sizeof image, file);
    fclose(file);
    status = kv_check(image, size, &info);
    if (status != KV_OK || info.fpu_needed != fpu) {
        fprintf(stderr, "%s: %s, FPU %d\n", path, kv_status_text(status), (int)info.fpu_needed);
        return 1;
    }
    target.fpu = fpu;
    status = kv_place(image, size, &target, &placement, &loaded);
    if (status != KV_OK || loaded.descriptor != placement.base[KV_IROM] ||
        !(loaded.process_entry & 1) ||
        word_at(code, offsetof(AlgorithmHeader, algorithmId)) != KESTROVAINE_ALGORITHM_ID ||
        word_at(code, descriptor_end_marker) != KESTROVAINE_END_MARKER) {
        fprintf(stderr, "%s: %s\n", path, kv_status_text(status));
        return 1;
    }
    target.fpu = KV_FPU_SP_D16;
    status = kv_place(image, size, &target, &placement, &loaded);
    if (status != (fpu == KV_FPU_DP_D16 ? KV_E_FPU : KV_OK)) {
        fprintf(stderr, "%s on a single-precision FPU: %s\n", path, kv_status_text(status));
        return 1;
    }
    return 0;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: c99_program DOUBLE_PRECISION_IMAGE SINGLE_PRECISION_IMAGE\n");
        return 1;
    }
    if (place(argv[1], KV_FPU_DP_D16) || place(argv[2], KV_FPU_SP_D16)) return 1;
    printf("both images placed\n");
    return 0;
}
