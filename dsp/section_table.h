#pragma once

// The chain's filter sections, one row each, in the order a frame meets them. The state objects'
// declarations and definitions, reset, the frame loop's load and store, the pipeline's lanes,
// inspect's symbol list, the plot probe and the tests' state lists are all made from these rows,
// so a section is added or removed here (and its coefficients where its stage sets them).
//
// X(group, S, form, T, order, drive, label)
//   group  the run of sections it belongs to; each run has a list below
//   S      the section owns numS, denS, xS and yS, which are also the image's symbols
//   form   normalised (a0 = 1 implied, denS holds a1..aN) or scaled (denS holds a0..aN, every
//          frame divides by a0); the sums' rounding is in dsp/sections.h
//   T      the precision of its coefficients, histories and arithmetic
//   order  N: N + 1 numerator coefficients and N + 1 history slots
//   drive  fixed (set by Init only) or the knobs its coefficients follow
//   label  what a player calls it, for pictures
//
// The pre-clip and the voicing sections are fixed normalised biquads in single precision, because
// the pipelined frame loop runs them as one wavefront (targets/x86-64-v3/fixed_biquads.h).

// Ahead of the pre-clip filters; the pipeline runs these two as one stage.
#define KV_FRONT_SECTIONS(X)                                      \
    X(front, Pf1, normalised, float, 1, fixed, "input high-pass") \
    X(front, Gain, scaled, float, 2, gain, "gain stage")

#define KV_PRE_CLIP_SECTIONS(X)                                         \
    X(preClip, Pf2_1, normalised, float, 2, fixed, "pre-clip filter 1") \
    X(preClip, Pf2_2, normalised, float, 2, fixed, "pre-clip filter 2") \
    X(preClip, Pf2_3, normalised, float, 2, fixed, "pre-clip filter 3")

// The clipper and its decimator come here; they are no filter section (dsp/clipper.h).

// Double precision, so that the near-unit poles of the fifth-order section stay put.
#define KV_TONE_SECTIONS(X) X(tone, EQ, scaled, double, 5, toneKnobs, "tone stack")

#define KV_LEVEL_SECTIONS(X) X(level, Level, scaled, float, 1, master, "master level")

#define KV_VOICING_SECTIONS(X)                                         \
    X(voicing, Post1, normalised, float, 2, fixed, "voicing filter 1") \
    X(voicing, Post2, normalised, float, 2, fixed, "voicing filter 2") \
    X(voicing, Post3, normalised, float, 2, fixed, "voicing filter 3") \
    X(voicing, Post4, normalised, float, 2, fixed, "voicing filter 4") \
    X(voicing, Post5, normalised, float, 2, fixed, "voicing filter 5") \
    X(voicing, Post6, normalised, float, 2, fixed, "voicing filter 6") \
    X(voicing, Post7, normalised, float, 2, fixed, "voicing filter 7") \
    X(voicing, Post8, normalised, float, 2, fixed, "voicing filter 8") \
    X(voicing, Post9, normalised, float, 2, fixed, "voicing filter 9") \
    X(voicing, Post10, normalised, float, 2, fixed, "voicing filter 10")

// The runs as the stage files hold them.
#define KV_INPUT_STAGE_SECTIONS(X) KV_FRONT_SECTIONS(X) KV_PRE_CLIP_SECTIONS(X)
#define KV_OUTPUT_STAGE_SECTIONS(X) KV_LEVEL_SECTIONS(X) KV_VOICING_SECTIONS(X)
#define KV_CHAIN_SECTIONS(X) \
    KV_INPUT_STAGE_SECTIONS(X) KV_TONE_SECTIONS(X) KV_OUTPUT_STAGE_SECTIONS(X)

enum class SectionGroup { front, preClip, tone, level, voicing };
enum class SectionForm { normalised, scaled };
// toneKnobs: bass, middle and treble together.
enum class SectionDrive { fixed, gain, master, toneKnobs };

constexpr int denominatorSize(SectionForm form, int order) {
    return form == SectionForm::scaled ? order + 1 : order;
}

// The state objects of a section, for declaring (after extern) and defining them.
#define KV_SECTION_OBJECTS(group, S, form, T, order, drive, label)                               \
    T num##S[(order) + 1], den##S[denominatorSize(SectionForm::form, order)], x##S[(order) + 1], \
        y##S[(order) + 1];
#define KV_DECLARE_SECTION(...) extern KV_SECTION_OBJECTS(__VA_ARGS__)

// The rows as data, for code that lists, names or pictures the sections.
struct SectionInfo {
    SectionGroup group;
    const char* name;
    SectionForm form;
    bool doublePrecision;
    int order;
    SectionDrive drive;
    const char* label;
};

#define KV_SECTION_INFO(group, S, form, T, order, drive, label)                                   \
    SectionInfo{SectionGroup::group, #S,   SectionForm::form, sizeof(T) == sizeof(double), order, \
                SectionDrive::drive, label},
inline constexpr SectionInfo sectionTable[] = {KV_CHAIN_SECTIONS(KV_SECTION_INFO)};
#undef KV_SECTION_INFO

#define KV_COUNT_SECTION(...) +1
inline constexpr int chainSections = 0 KV_CHAIN_SECTIONS(KV_COUNT_SECTION);
inline constexpr int preClipSections = 0 KV_PRE_CLIP_SECTIONS(KV_COUNT_SECTION);
inline constexpr int voicingSections = 0 KV_VOICING_SECTIONS(KV_COUNT_SECTION);
#undef KV_COUNT_SECTION

// Each section's four state objects by name, as the image's symbol table holds them.
#define KV_SECTION_SYMBOLS(group, S, form, T, order, drive, label) \
    "num" #S, "den" #S, "x" #S, "y" #S,
inline constexpr const char* sectionSymbols[] = {KV_CHAIN_SECTIONS(KV_SECTION_SYMBOLS)};
#undef KV_SECTION_SYMBOLS
