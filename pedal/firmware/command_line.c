/*
 * Fetches the command line from the semihosting host and turns it into a struct options.
 * read_command_line gets the text; parse_command_line then cuts it into words in place, passes
 * each value to a small parser and checks the combination at the end. The parsers return non-zero
 * on bad text, and the number parsers hand back where they stopped, so that their callers can
 * check the separator. The file names in the options point into the caller's line, which must
 * therefore outlive them.
 */
#include "pedal/firmware/command_line.h"

#include <errno.h>
#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "pedal/firmware/board.h"

/* The defaults and limits quoted here are set elsewhere: the default bases and knobs in
   parse_command_line, the memory ranges in main.c. Change them together. */
const char usage_text[] =
    "usage: kestrovaine-pedal [--bases IROM:SROM:IRAM] --in FILE [--out FILE]\n"
    "                         [--knobs G:M:B:MID:T] [--at FRAME:G:M:B:MID:T]...\n"
    "                         [--fpu sp|dp] [--fpscr HEX] [--fpdscr HEX] [--iram-fill HEX]\n"
    "       kestrovaine-pedal [--bases IROM:SROM:IRAM] --self-test\n"
    "Words come from QEMU's -semihosting-config arg=WORD,arg=WORD,...; FILE names have no spaces.\n"
    "  --bases   hex addresses of the image's three regions, in 0x00200000-0x003FFFFF or\n"
    "            0x20200000-0x203FFFFF (default 200000:300000:20200000)\n"
    "  --in      raw 32-bit float mono samples at 48 kHz; --out the same, written on success\n"
    "  --knobs   the knob block of Init and of the calls before the first --at (default 50s)\n"
    "  --at      a knob block from the call starting at FRAME, a multiple of 64, in rising order\n"
    "  --fpu     the FPU the loader is told of (default: read from MVFR0 and MVFR2)\n"
    "  --fpscr   the main loop's FPSCR modes (bits 22-26) instead of 0, Init's\n"
    "  --fpdscr  the handlers' FPSCR modes, from FPDSCR, instead of 0: Process's\n"
    "  --iram-fill  ER_IRAM filled with this byte after loading, before Init\n"
    "  --self-test  the built-in vector against its CRC made from the desktop library\n";

/* The operation number goes in r0 and the block's address in r1; the host answers the breakpoint
   and leaves its result in r0. The memory clobber makes the compiler store the block before the
   trap and reread afterwards whatever the host wrote. */
static int semihosting_call(int operation, void* block) {
    register int r0 __asm__("r0") = operation;
    register void* r1 __asm__("r1") = block;
    __asm__ volatile("bkpt 0xab" : "+r"(r0) : "r"(r1) : "memory");
    return r0;
}

int semihosting_rename(const char* from, const char* to) {
    /* The host expects four machine words, a pointer and a length for each name, so the lengths
       are cast to fit the pointer array. */
    const char* block[4] = {from, (const char*)strlen(from), to, (const char*)strlen(to)};
    return semihosting_call(0x0F, block);
}

/* SYS_GET_CMDLINE: r1 points at {buffer, length}; the host writes the words and the length. */
int read_command_line(char* line, size_t room) {
    struct {
        char* buffer;
        int length;
    } block = {line, (int)room};
    /* The sign is tested before the cast, which would turn a negative length into a huge one. A
       length equal to room is refused because the terminator needs a byte: a 2048-byte buffer
       takes at most 2047 characters. */
    if (semihosting_call(0x15, &block) != 0 || block.length < 0 || (size_t)block.length >= room)
        return 1;
    line[block.length] = '\0';
    return 0;
}

/* Returns 1 in every case, so a caller can report and give up in one return statement. A message
   longer than room is cut short. */
static int fail(char* message, size_t room, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(message, room, format, arguments);
    va_end(arguments);
    return 1;
}

static int parse_hex(const char* text, uint32_t* value, const char** rest) {
    char* end;
    errno = 0;
    const unsigned long v = strtoul(text, &end, 16);
    /* strtoul accepts a sign and wraps a negative number, so "-1" would otherwise pass as
       0xFFFFFFFF. *value and *rest are written only on success. */
    if (end == text || errno != 0 || v > 0xFFFFFFFFul || *text == '-' || *text == '+') return 1;
    *value = (uint32_t)v;
    *rest = end;
    return 0;
}

static int parse_knob(const char* text, float* value, const char** rest) {
    char* end;
    errno = 0;
    const float v = strtof(text, &end);
    /* strtof also reads "nan" and "inf", which isfinite turns away. */
    if (end == text || errno != 0 || !isfinite(v) || v < 0.0f || v > 100.0f) return 1;
    *value = v;
    *rest = end;
    return 0;
}

static int parse_knobs(const char* text, KnobParams* knobs) {
    /* The order of the text, G:M:B:MID:T, is fixed by this array and not by the layout of
       KnobParams. */
    float* fields[5] = {&knobs->gain, &knobs->master, &knobs->bass, &knobs->middle, &knobs->treble};
    for (int k = 0; k < 5; ++k) {
        if (parse_knob(text, fields[k], &text)) return 1;
        /* parse_knob has moved text to the first character after the number. That must be a colon
           after the first four and the end after the fifth, so "50:50" fails at k = 1 and a sixth
           value fails at k = 4. */
        if (*text != (k == 4 ? '\0' : ':')) return 1;
        if (k < 4) ++text;
    }
    return 0;
}

/* Walks the text as parse_knobs does, in the order of the region indices. Whether a base lies in
   usable memory is not checked here but when the image is loaded. */
static int parse_bases(const char* text, uint32_t bases[KV_REGION_COUNT]) {
    for (int r = 0; r < KV_REGION_COUNT; ++r) {
        if (parse_hex(text, &bases[r], &text)) return 1;
        if (*text != (r == KV_REGION_COUNT - 1 ? '\0' : ':')) return 1;
        if (r < KV_REGION_COUNT - 1) ++text;
    }
    return 0;
}

static int parse_change(const char* text, struct knob_change* change) {
    char* end;
    errno = 0;
    /* Requiring a digit first keeps out the blanks and signs that strtoul would skip or accept. */
    if (*text < '0' || *text > '9') return 1;
    const unsigned long frame = strtoul(text, &end, 10);
    if (errno != 0 || frame > 0xFFFFFFFFul || *end != ':') return 1;
    change->frame = (uint32_t)frame;
    return parse_knobs(end + 1, &change->knobs);
}

int parse_command_line(char* line, struct options* o, char* message, size_t room) {
    /* Room for 544 words: 256 --at options with their values take 512, leaving 32 for the rest.
       Being static, the array stays off the stack. */
    static char* words[2 * max_knob_changes + 32];
    size_t count = 0;
    for (char* word = strtok(line, " "); word; word = strtok(NULL, " ")) {
        if (count == sizeof words / sizeof words[0])
            return fail(message, room, "too many words on the command line");
        words[count++] = word;
    }
    /* The initialiser below zeroes each field it does not name, so the file names start null, the
       flags false and change_count at 0. */
    const KnobParams rest = {50.0f, 50.0f, 50.0f, 50.0f, 50.0f};
    *o = (struct options){.bases = {0x00200000u, 0x00300000u, 0x20200000u}, .knobs = rest};
    /* Without arg= words QEMU passes the kernel's file name first. */
    size_t i = (count > 0 && words[0][0] != '-') ? 1 : 0;
    for (; i < count; ++i) {
        const char* word = words[i];
        if (!strcmp(word, "--self-test")) {
            o->self_test = true;
            continue;
        }
        if (!strcmp(word, "--help")) {
            o->help = true;
            continue;
        }
        static const char* const valued[] = {"--bases", "--in",    "--out",    "--knobs",    "--at",
                                             "--fpu",   "--fpscr", "--fpdscr", "--iram-fill"};
        /* Checked before the value is fetched, so a misspelt last word is reported as unknown and
           not as lacking a value. */
        bool known = false;
        for (size_t v = 0; v < sizeof valued / sizeof valued[0]; ++v)
            known |= !strcmp(word, valued[v]);
        if (!known) return fail(message, room, "unknown option '%s'", word);
        if (i + 1 == count) return fail(message, room, "%s needs a value", word);
        const char* value = words[++i];
        if (!strcmp(word, "--bases")) {
            if (parse_bases(value, o->bases))
                return fail(message, room, "--bases wants IROM:SROM:IRAM in hex, not '%s'", value);
        } else if (!strcmp(word, "--in")) {
            o->in = value;
        } else if (!strcmp(word, "--out")) {
            o->out = value;
        } else if (!strcmp(word, "--knobs")) {
            if (parse_knobs(value, &o->knobs))
                return fail(message, room,
                            "--knobs wants five values 0-100 as G:M:B:MID:T, not '%s'", value);
        } else if (!strcmp(word, "--at")) {
            if (o->change_count == max_knob_changes)
                return fail(message, room, "more than %u --at changes", max_knob_changes);
            /* The entry is filled in place but counted only once it has passed the checks below. */
            struct knob_change* change = &o->changes[o->change_count];
            if (parse_change(value, change))
                return fail(message, room, "--at wants FRAME:G:M:B:MID:T, knobs 0-100, not '%s'",
                            value);
            /* The main loop advances in blocks of 64 and applies a change when its frame equals
               the block's first. A change at frame 100 would never match and would hold up those
               after it. */
            if (change->frame % 64u != 0)
                return fail(message, room, "--at %s: the frame is not a multiple of 64", value);
            /* change[-1] is the last accepted entry, hence the count test first. Equal frames are
               refused too. */
            if (o->change_count > 0 && change->frame <= change[-1].frame)
                return fail(message, room, "--at %s: the frames must rise", value);
            ++o->change_count;
        } else if (!strcmp(word, "--fpu")) {
            /* Makes load_image use this value instead of reading the FPU registers. */
            o->fpu_given = true;
            if (!strcmp(value, "sp"))
                o->fpu = KV_FPU_SP_D16;
            else if (!strcmp(value, "dp"))
                o->fpu = KV_FPU_DP_D16;
            else
                return fail(message, room, "--fpu wants sp or dp, not '%s'", value);
        } else if (!strcmp(word, "--iram-fill")) {
            const char* end;
            uint32_t fill;
            /* The range is tested on the 32-bit value, since narrowing first would let 1FF through
               as FF. end is set only when parse_hex succeeds, so that test must come first. */
            if (parse_hex(value, &fill, &end) || *end != '\0' || fill > 0xFFu)
                return fail(message, room, "--iram-fill wants a byte in hex, not '%s'", value);
            o->iram_fill_given = true;
            o->iram_fill = (uint8_t)fill;
        } else {
            const char* end;
            /* Only --fpscr and --fpdscr reach this branch; a new entry in valued needs a branch of
               its own above. */
            uint32_t* modes = !strcmp(word, "--fpscr") ? &o->float_modes : &o->handler_float_modes;
            /* 1000000 is bit 24 and passes; 8000000 is bit 27 and is refused. */
            if (parse_hex(value, modes, &end) || *end != '\0' || (*modes & ~FPSCR_MODE_MASK) != 0)
                return fail(message, room, "%s wants hex with bits 22-26 only (0x%08lx), not '%s'",
                            word, (unsigned long)FPSCR_MODE_MASK, value);
        }
    }
    /* Comes before the combination checks, so --help works alone, though a bad word anywhere still
       fails in the loop. */
    if (o->help) return 0;
    /* The self-test brings its own samples and knob changes and ends in a CRC, not a file. */
    if (o->self_test && (o->in || o->out || o->change_count))
        return fail(message, room, "--self-test takes no --in, --out or --at");
    if (!o->self_test && !o->in)
        return fail(message, room, "nothing to do: give --in or --self-test");
    if (o->in && o->out && !strcmp(o->in, o->out))
        return fail(message, room, "--out names the input '%s'", o->in);
    /* A change at frame 0 is the knob block Init starts from, as an automation line at time 0. */
    if (o->change_count > 0 && o->changes[0].frame == 0) o->knobs = o->changes[0].knobs;
    return 0;
}
