/* The reference pedal firmware: places the module image linked into its flash, calls Init, then
 * Process on one 64-frame block after another from the SysTick interrupt, which stands in for the
 * audio DMA's. The main loop fills and drains the two blocks through semihosting files and gives
 * each block the knob block of its first frame, so a knob block never changes during a call. */

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "module/algorithm.h"
#include "pedal/firmware/board.h"
#include "pedal/firmware/command_line.h"
#include "pedal/firmware/crc32.h"
#include "pedal/loader/kestrovaine_loader.h"
#include "self_test_vector.h"

extern const uint8_t kv_image_start[], kv_image_end[];
extern const uint8_t kv_self_test_input_start[], kv_self_test_input_end[];
extern uint32_t msp_stack_top[], msp_stack_bottom[], psp_stack_top[], psp_stack_bottom[];

void initialise_monitor_handles(void);

/* 33,333 ticks of the 25 MHz SysTick clock: 64 frames at 48 kHz. */
enum { block_frames = 64, systick_reload = 33332 };
enum block_state { block_free, block_ready, block_done };

struct block {
    float samples[2 * block_frames];
    KnobParams knobs;
    uint32_t frames;
    volatile uint32_t state;
};

static struct block blocks[2];
static ProcessEntry process_entry;
static volatile uint8_t run_flag = 1;
static volatile uint32_t interrupt_block;
static volatile uint32_t process_calls;
static volatile uint32_t full_calls;
static volatile uint64_t process_ticks;
static volatile uint32_t exception_frame_bytes;
static volatile uint32_t exception_return;

/* One call per interrupt, on the older of the blocks the main loop has handed over. */
void systick_handler(void) {
    const uint32_t exc_return = (uint32_t)__builtin_return_address(0);
    uint32_t psp;
    __asm__ volatile("mrs %0, psp" : "=r"(psp));
    struct block* b = &blocks[interrupt_block];
    if (b->state != block_ready) return;
    const uint32_t start = SYST_CVR;
    process_entry(b->samples, b->frames, &b->knobs, 0, &run_flag);
    const uint32_t stop = SYST_CVR;
    if (b->frames == block_frames) {
        process_ticks += start >= stop ? start - stop : start + systick_reload + 1 - stop;
        ++full_calls;
    }
    ++process_calls;
    /* Bit 4 of EXC_RETURN clear: the frame holds S0-S15 and FPSCR; bit 9 of the stacked xPSR: a
     * word of padding kept the stack 8-byte aligned. */
    uint32_t frame = (exc_return & 0x10u) ? 32u : 104u;
    if ((exc_return & 0x4u) && (((const uint32_t*)psp)[7] & (1u << 9))) frame += 4;
    if (frame > exception_frame_bytes) exception_frame_bytes = frame;
    exception_return = exc_return;
    b->state = block_done;
    interrupt_block ^= 1u;
}

void board_fault(const uint32_t* frame) {
    fprintf(stderr,
            "kestrovaine-pedal: fault at pc 0x%08lx (lr 0x%08lx), CFSR 0x%08lx, HFSR 0x%08lx\n",
            (unsigned long)frame[6], (unsigned long)frame[5], (unsigned long)SCB_CFSR,
            (unsigned long)SCB_HFSR);
    exit(3);
}

static uint32_t fpscr_read(void) {
    uint32_t value;
    __asm__ volatile("vmrs %0, fpscr" : "=r"(value));
    return value;
}

static void fpscr_write(uint32_t value) {
    __asm__ volatile("vmsr fpscr, %0" : : "r"(value) : "memory");
}

/* Round to nearest, no flush to zero, NaNs propagated: the modes the module's bits are made in,
 * for the main loop (FPSCR) and for every handler's first floating-point instruction (FPDSCR).
 * Lazy stacking: an interrupt reserves room for S0-S15 and FPSCR and stores them only when the
 * handler first uses the FPU. */
static void set_float_modes(uint32_t modes, uint32_t handler_modes) {
    FPU_FPCCR |= FPU_FPCCR_ASPEN | FPU_FPCCR_LSPEN;
    FPU_FPDSCR = (FPU_FPDSCR & ~FPSCR_MODE_MASK) | handler_modes;
    fpscr_write((fpscr_read() & ~FPSCR_MODE_MASK) | modes);
}

/* Double precision in MVFR0[11:8], VMINNM/VSEL/VRINT (FPv5) in MVFR2[7:4]. */
static enum kv_fpu detect_fpu(void) {
    if (((FPU_MVFR2 >> 4) & 0xFu) < 4u) return KV_FPU_NONE;
    return ((FPU_MVFR0 >> 8) & 0xFu) >= 2u ? KV_FPU_DP_D16 : KV_FPU_SP_D16;
}

static const char* fpu_name(enum kv_fpu fpu) {
    switch (fpu) {
        case KV_FPU_DP_D16:
            return "FPv5 double precision";
        case KV_FPU_SP_D16:
            return "FPv5 single precision";
        default:
            return "none usable (no FPv5)";
    }
}

/* The board's two memories, each with its upper half kept for the image. */
static const uint32_t image_area_start[2] = {0x00200000u, 0x20200000u};
static const uint32_t image_area_end[2] = {0x00400000u, 0x20400000u};

static uint32_t capacity_at(uint32_t base) {
    for (int a = 0; a < 2; ++a) {
        if (base >= image_area_start[a] && base < image_area_end[a])
            return image_area_end[a] - base;
    }
    return 0;
}

static const char* const region_names[KV_REGION_COUNT] = {"ER_IROM", "ER_SROM", "ER_IRAM"};

/* A real M7 with its caches on must write the copied code out of the data cache and drop stale
 * instructions before running it; this board has no cache, and its CCR says so. */
static void publish_code(uint32_t start, uint32_t size) {
    if (SCB_CCR & SCB_CCR_DC) {
        for (uint32_t line = start & ~31u; line < start + size; line += 32u) SCB_DCCMVAC = line;
        __asm__ volatile("dsb" ::: "memory");
    }
    if (SCB_CCR & SCB_CCR_IC) SCB_ICIALLU = 0;
    __asm__ volatile("dsb\n isb" ::: "memory");
}

static int load_image(const struct options* o, struct kv_loaded* loaded) {
    const size_t size = (size_t)(kv_image_end - kv_image_start);
    struct kv_image_info info;
    kv_status status = kv_check(kv_image_start, size, &info);
    if (status != KV_OK) {
        fprintf(stderr, "kestrovaine-pedal: the image is refused: %s\n", kv_status_text(status));
        return 1;
    }
    struct kv_target target = {o->fpu_given ? o->fpu : detect_fpu()};
    struct kv_placement placement;
    for (int r = 0; r < KV_REGION_COUNT; ++r) {
        placement.base[r] = o->bases[r];
        placement.memory[r] = (void*)(uintptr_t)o->bases[r];
        placement.capacity[r] = capacity_at(o->bases[r]);
        if (placement.capacity[r] == 0) {
            fprintf(stderr,
                    "kestrovaine-pedal: the %s base 0x%08lx is outside the memory kept for the "
                    "image (0x00200000-0x003FFFFF and 0x20200000-0x203FFFFF)\n",
                    region_names[r], (unsigned long)o->bases[r]);
            return 1;
        }
    }
    status = kv_place(kv_image_start, size, &target, &placement, loaded);
    if (status != KV_OK) {
        const bool names_region = (status == KV_E_BASE_ALIGNMENT || status == KV_E_BASE_RANGE ||
                                   status == KV_E_PLACEMENT_OVERLAP || status == KV_E_CAPACITY) &&
                                  loaded->fault.item < KV_REGION_COUNT;
        fprintf(stderr, "kestrovaine-pedal: the image is refused on this pedal (FPU: %s): %s%s%s\n",
                fpu_name(target.fpu), kv_status_text(status), names_region ? ": " : "",
                names_region ? region_names[loaded->fault.item] : "");
        return 1;
    }
    if (o->iram_fill_given)
        memset((void*)(uintptr_t)o->bases[KV_IRAM], o->iram_fill, info.region[KV_IRAM].size);
    publish_code(o->bases[KV_IROM], info.region[KV_IROM].size);
    return 0;
}

/* Where blocks come from and go: semihosting files, or the built-in vector and its CRC. */
struct stream {
    FILE *in, *out;
    const float* vector;
    uint32_t vector_frames, vector_read;
    uint32_t crc;
    bool failed;
};

static uint32_t stream_fill(struct stream* s, float* samples) {
    float mono[block_frames];
    uint32_t frames = 0;
    if (s->in) {
        frames = (uint32_t)fread(mono, sizeof(float), block_frames, s->in);
        if (frames < block_frames && ferror(s->in)) {
            fprintf(stderr, "kestrovaine-pedal: cannot read the input\n");
            s->failed = true;
            return 0;
        }
    } else {
        frames = s->vector_frames - s->vector_read;
        if (frames > block_frames) frames = block_frames;
        memcpy(mono, s->vector + s->vector_read, frames * sizeof(float));
        s->vector_read += frames;
    }
    for (uint32_t n = 0; n < frames; ++n) samples[2 * n] = samples[2 * n + 1] = mono[n];
    return frames;
}

static void stream_drain(struct stream* s, const struct block* b) {
    float mono[block_frames];
    for (uint32_t n = 0; n < b->frames; ++n) mono[n] = b->samples[2 * n];
    if (s->out) {
        if (!s->failed && fwrite(mono, sizeof(float), b->frames, s->out) != b->frames) {
            fprintf(stderr, "kestrovaine-pedal: cannot write the output\n");
            s->failed = true;
        }
    } else {
        s->crc = crc32_update(s->crc, mono, b->frames * sizeof(float));
    }
}

static void wait_while_ready(const struct block* b) {
    while (b->state == block_ready) __asm__ volatile("wfi");
}

/* Init, then the blocks in turn: the main loop prepares block i while the interrupt processes
 * block i^1. Returns the frames done. */
static uint64_t run(const struct options* o, const struct kv_loaded* loaded, struct stream* s) {
    ((InitEntry)loaded->init_entry)(&o->knobs);
    process_entry = (ProcessEntry)loaded->process_entry;
    SCB_SHPR3 = (SCB_SHPR3 & 0x00FFFFFFu) | (0x80u << 24);
    SYST_RVR = systick_reload;
    SYST_CVR = 0;
    SYST_CSR = 0x7u;

    KnobParams knobs = o->knobs;
    uint32_t next_change = 0;
    uint64_t frame = 0;
    for (uint32_t i = 0;; i ^= 1u) {
        struct block* b = &blocks[i];
        wait_while_ready(b);
        if (b->state == block_done) stream_drain(s, b);
        b->state = block_free;
        const uint32_t frames = s->failed ? 0 : stream_fill(s, b->samples);
        if (frames == 0) {
            struct block* last = &blocks[i ^ 1u];
            wait_while_ready(last);
            if (last->state == block_done) stream_drain(s, last);
            last->state = block_free;
            break;
        }
        while (next_change < o->change_count && o->changes[next_change].frame == frame)
            knobs = o->changes[next_change++].knobs;
        b->knobs = knobs;
        b->frames = frames;
        frame += frames;
        __asm__ volatile("dmb" ::: "memory");
        b->state = block_ready;
    }
    SYST_CSR = 0;
    return frame;
}

static uint32_t stack_used(const uint32_t* bottom, const uint32_t* top) {
    const uint32_t* word = bottom;
    while (word < top && *word == stack_paint) ++word;
    return (uint32_t)((top - word) * sizeof(uint32_t));
}

static void report(const struct options* o, uint64_t frames) {
    printf("kestrovaine-pedal: %llu frames in %lu Process calls from SysTick; bases",
           (unsigned long long)frames, (unsigned long)process_calls);
    for (int r = 0; r < KV_REGION_COUNT; ++r)
        printf(" %s 0x%08lx", region_names[r], (unsigned long)o->bases[r]);
    printf("\n");
    printf(
        "stack: handlers (MSP) %lu bytes, main loop (PSP) %lu bytes including a %lu-byte "
        "exception frame (EXC_RETURN 0x%08lx, lazy stacking on)\n",
        (unsigned long)stack_used(msp_stack_bottom, msp_stack_top),
        (unsigned long)stack_used(psp_stack_bottom, psp_stack_top),
        (unsigned long)exception_frame_bytes, (unsigned long)exception_return);
    /* SysTick counts the 25 MHz system clock; under QEMU's -icount shift=0 an instruction takes
     * 1 ns, so 40 instructions make a tick. */
    if (full_calls)
        printf(
            "process: %llu SysTick ticks in %lu calls of %u frames (x40: instructions under "
            "-icount shift=0)\n",
            (unsigned long long)process_ticks, (unsigned long)full_calls, block_frames);
}

/* A temporary beside the output, renamed over it once complete. */
static int open_output(const char* path, char* temporary, size_t room, FILE** out) {
    if ((size_t)snprintf(temporary, room, "%s.part", path) >= room) {
        fprintf(stderr, "kestrovaine-pedal: the output name is too long\n");
        return 1;
    }
    FILE* existing = fopen(temporary, "rb");
    if (existing) {
        fclose(existing);
        fprintf(stderr, "kestrovaine-pedal: '%s' is in the way of the output's temporary\n",
                temporary);
        return 1;
    }
    *out = fopen(temporary, "wb");
    if (!*out) {
        fprintf(stderr, "kestrovaine-pedal: cannot write '%s'\n", temporary);
        return 1;
    }
    return 0;
}

static int open_input(const char* path, FILE** in) {
    *in = fopen(path, "rb");
    if (!*in) {
        fprintf(stderr, "kestrovaine-pedal: cannot open the input '%s'\n", path);
        return 1;
    }
    long bytes = -1;
    if (fseek(*in, 0, SEEK_END) == 0) bytes = ftell(*in);
    if (bytes < 0 || fseek(*in, 0, SEEK_SET) != 0) {
        fprintf(stderr, "kestrovaine-pedal: cannot read the input '%s'\n", path);
        return 1;
    }
    if (bytes % (long)sizeof(float) != 0) {
        fprintf(stderr,
                "kestrovaine-pedal: the input '%s' is not raw 32-bit float samples (%ld bytes)\n",
                path, bytes);
        return 1;
    }
    return 0;
}

static int run_files(const struct options* o, const struct kv_loaded* loaded) {
    struct stream s = {0};
    static char temporary[512];
    if (open_input(o->in, &s.in)) return 1;
    if (o->out && open_output(o->out, temporary, sizeof temporary, &s.out)) {
        fclose(s.in);
        return 1;
    }
    const uint64_t frames = run(o, loaded, &s);
    fclose(s.in);
    if (s.out) {
        if (fclose(s.out) != 0 && !s.failed) {
            fprintf(stderr, "kestrovaine-pedal: cannot write the output\n");
            s.failed = true;
        }
        if (s.failed || semihosting_rename(temporary, o->out) != 0) {
            if (!s.failed) fprintf(stderr, "kestrovaine-pedal: cannot rename the output\n");
            remove(temporary);
            return 1;
        }
    }
    if (s.failed) return 1;
    report(o, frames);
    return 0;
}

static int run_self_test(struct options* o, const struct kv_loaded* loaded) {
    struct stream s = {0};
    s.vector = (const float*)(const void*)kv_self_test_input_start;
    s.vector_frames = (uint32_t)((kv_self_test_input_end - kv_self_test_input_start) / 4);
    s.crc = crc32_start;
    o->knobs = self_test_knobs;
    o->change_count = sizeof self_test_changes / sizeof self_test_changes[0];
    memcpy(o->changes, self_test_changes, sizeof self_test_changes);
    const uint64_t frames = run(o, loaded, &s);
    const uint32_t crc = crc32_finish(s.crc);
    report(o, frames);
    if (frames != self_test_frames || crc != self_test_crc) {
        printf("self-test FAILED: %llu frames with CRC-32 %08lx, expected %lu with %08lx\n",
               (unsigned long long)frames, (unsigned long)crc, (unsigned long)self_test_frames,
               (unsigned long)self_test_crc);
        return 1;
    }
    printf("self-test passed: %lu frames, CRC-32 %08lx\n", (unsigned long)frames,
           (unsigned long)crc);
    return 0;
}

int main(void) {
    initialise_monitor_handles();
    static struct options o;
    static char line[2048];
    if (read_command_line(line, sizeof line) != 0) {
        fprintf(stderr, "kestrovaine-pedal: cannot read the command line\n");
        return 1;
    }
    char message[160];
    if (parse_command_line(line, &o, message, sizeof message) != 0) {
        fprintf(stderr, "kestrovaine-pedal: %s (--help lists the options)\n", message);
        return 1;
    }
    if (o.help) {
        printf("%s", usage_text);
        return 0;
    }
    set_float_modes(o.float_modes, o.handler_float_modes);
    struct kv_loaded loaded;
    if (load_image(&o, &loaded)) return 1;
    return o.self_test ? run_self_test(&o, &loaded) : run_files(&o, &loaded);
}
