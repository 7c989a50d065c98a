#pragma once

// The chain's filter sections, one row each, in the order a frame meets them. The state objects'
// declarations and definitions, reset, the frame loop's load and store, the pipeline's lanes,
// inspect's symbol list, the plot probe and the tests' state lists are all made from these rows,
// so a section is added or removed here (and, where the knobs drive it, its coefficients where
// its stage sets them).
//
// X(group, S, form, T, order, drive, label, ...)
//   group  the run of sections it belongs to; each run has a list below
//   S      the section owns numS, denS, xS and yS, which are also the image's symbols
//   form   normalised (a0 = 1 implied, denS holds a1..aN) or scaled (denS holds a0..aN, every
//          frame divides by a0); the sums' rounding is in dsp/sections.h
//   T      the precision of its coefficients, histories and arithmetic
//   order  N: N + 1 numerator coefficients and N + 1 history slots
//   drive  fixed (set by Init only) or the knobs its coefficients follow
//   label  what a player calls it, for pictures
//   ...    a fixed biquad's coefficients b0, b1, b2, a1, a2, which Init sets; none for the others
//
// The pre-clip and the voicing sections are fixed normalised biquads in single precision, because
// the pipelined frame loop runs them as one wavefront (targets/x86-64-v3/fixed_biquads.h).

// Ahead of the pre-clip filters; the pipeline runs these two as one stage.
#define KV_FRONT_SECTIONS(X)                                      \
    X(front, Pf1, normalised, float, 1, fixed, "input high-pass") \
    X(front, Gain, scaled, float, 2, gain, "gain stage")

#define KV_PRE_CLIP_SECTIONS(X)                                                                 \
    X(preClip, Pf2_1, normalised, float, 2, fixed, "pre-clip filter 1", 1.6164621f, -2.572722f, \
      0.9564333f, -1.7697096f, 0.777789f)                                                       \
    X(preClip, Pf2_2, normalised, float, 2, fixed, "pre-clip filter 2", 2.572722f, -0.4354323f, \
      0.0021099f, -0.7220579f, 0.0747263f)                                                      \
    X(preClip, Pf2_3, normalised, float, 2, fixed, "pre-clip filter 3", 2.572722f, 2.2266197f,  \
      0.3051571f, 0.6462413f, 0.0037067f)

// The clipper and its decimator come here; they are no filter section (dsp/clipper.h).

// Double precision, so that the near-unit poles of the fifth-order section stay put.
#define KV_TONE_SECTIONS(X) X(tone, EQ, scaled, double, 5, toneKnobs, "tone stack")

#define KV_LEVEL_SECTIONS(X) X(level, Level, scaled, float, 1, master, "master level")

#define KV_VOICING_SECTIONS(X)                                                                  \
    X(voicing, Post1, normalised, float, 2, fixed, "voicing filter 1", 0.90881f, -1.648661f,    \
      0.7415408f, -1.9381077f, 0.9411501f)                                                      \
    X(voicing, Post2, normalised, float, 2, fixed, "voicing filter 2", 0.8556905f, -1.648661f,  \
      0.7950282f, -1.6146944f, 0.6260684f)                                                      \
    X(voicing, Post3, normalised, float, 2, fixed, "voicing filter 3", 0.8996902f, -1.648661f,  \
      0.7580439f, -1.7501103f, 0.7531542f)                                                      \
    X(voicing, Post4, normalised, float, 2, fixed, "voicing filter 4", 1.1573911f, -1.648661f,  \
      0.5771803f, -1.6082417f, 0.8288838f)                                                      \
    X(voicing, Post5, normalised, float, 2, fixed, "voicing filter 5", 1.0340165f, -1.648661f,  \
      0.8349365f, -0.6307761f, 0.1753432f)                                                      \
    X(voicing, Post6, normalised, float, 2, fixed, "voicing filter 6", 1.648661f, -1.4489939f,  \
      0.4815875f, -1.7035522f, 0.7278285f)                                                      \
    X(voicing, Post7, normalised, float, 2, fixed, "voicing filter 7", 1.648661f, -0.4045728f,  \
      0.3376267f, 0.0829509f, 0.0390883f)                                                       \
    X(voicing, Post8, normalised, float, 2, fixed, "voicing filter 8", 1.648661f, 0.4728335f,   \
      0.151744f, 0.0582444f, 0.0019888f)                                                        \
    X(voicing, Post9, normalised, float, 2, fixed, "voicing filter 9", 0.1114706f, 0.102254f,   \
      0.0255754f, 0.999909f, 0.2296804f)                                                        \
    X(voicing, Post10, normalised, float, 2, fixed, "voicing filter 10", 1.0594034f, 1.648661f, \
      0.6226944f, 1.7703314f, 0.7840467f)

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
#define KV_SECTION_OBJECTS(group, S, form, T, order, drive, label, ...)                          \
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

#define KV_SECTION_INFO(group, S, form, T, order, drive, label, ...)                              \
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
#define KV_SECTION_SYMBOLS(group, S, form, T, order, drive, label, ...) \
    "num" #S, "den" #S, "x" #S, "y" #S,
inline constexpr const char* sectionSymbols[] = {KV_CHAIN_SECTIONS(KV_SECTION_SYMBOLS)};
#undef KV_SECTION_SYMBOLS
