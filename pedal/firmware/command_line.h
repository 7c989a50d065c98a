#ifndef KESTROVAINE_PEDAL_COMMAND_LINE_H
#define KESTROVAINE_PEDAL_COMMAND_LINE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "module/algorithm.h"
#include "pedal/loader/kestrovaine_loader.h"

#define max_knob_changes 256u

/* A knob block taking effect in the Process call that starts at `frame`. */
struct knob_change {
    uint32_t frame;
    KnobParams knobs;
};

struct options {
    uint32_t bases[KV_REGION_COUNT];
    const char* in;
    const char* out;
    KnobParams knobs;
    struct knob_change changes[max_knob_changes];
    uint32_t change_count;
    bool self_test;
    bool help;
    bool fpu_given;
    enum kv_fpu fpu;
    uint32_t float_modes;
    uint32_t handler_float_modes;
    bool iram_fill_given;
    uint8_t iram_fill;
};

extern const char usage_text[];

/* The semihosting command line (SYS_GET_CMDLINE), NUL-terminated; non-zero when the host gives
 * none or it does not fit. */
int read_command_line(char* line, size_t room);

/* SYS_RENAME, which newlib's rename does not make; zero on success. */
int semihosting_rename(const char* from, const char* to);

/* Splits `line` in place into words and fills *o; on a fault, non-zero with a message. */
int parse_command_line(char* line, struct options* o, char* message, size_t room);

#endif
