/*
 * Checks the pedal's cycle model by feeding it short Thumb sequences whose cost was counted by
 * hand. Halfwords become bytes, decodeThumbBlock turns the bytes into instructions, and CycleModel
 * takes these in program order, keeping its issue state between them until reset. Taken branches
 * are not found by the model itself: the caller reports them.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "host/pedal/cycle_model.h"

namespace {

using kestrovaine::host::CycleModel;
using kestrovaine::host::decodeThumbBlock;

struct Case {
    const char* what;
    // A 32-bit instruction takes two entries, leading halfword first, so the entries can outnumber
    // the instructions.
    std::vector<uint16_t> code;  // little-endian halfwords, as the assembler emits them
    // Counted from the first issue. Four chained vadd.f32 issue in cycles 0, 3, 6 and 9, which
    // makes 10; two chained vadd.f64 issue in 0 and 4, which makes 5.
    uint64_t cycles;
    // Counts decoded instructions, not halfwords, and -1 means that no branch is taken. In the
    // last case index 2 is the bne after cmp and adds; taken, the sequence costs 4 cycles where it
    // costs 2 when not taken.
    int takenAfter = -1;  // index of the instruction whose branch is taken
};

// Each count follows from the latencies and issue rules of the core by hand; the assembly is in
// the name.
const Case cases[] = {
    {"vadd.f32 s0,s0,s1 four times: each waits 3 for the last",
     {0xEE30, 0x0A20, 0xEE30, 0x0A20, 0xEE30, 0x0A20, 0xEE30, 0x0A20},
     10,
     -1},
    {"vadd.f64 d0,d0,d1 twice: 4 in double precision", {0xEE30, 0x0B01, 0xEE30, 0x0B01}, 5, -1},
    {"adds r0..r3,#1: independent pairs dual-issue", {0x3001, 0x3101, 0x3201, 0x3301}, 2, -1},
    {"vadd.f32; vmul.f32 independent: one VFP pipe", {0xEE30, 0x0A81, 0xEE62, 0x1A22}, 2, -1},
    {"add.w r0,#1; vadd.f32: integer and VFP pair", {0xF100, 0x0001, 0xEE30, 0x0A81}, 1, -1},
    {"vldr s0; vldr s1: two load pipes", {0xED90, 0x0A00, 0xEDD0, 0x0A01}, 1, -1},
    {"vldr d0; vldr d1: VLDR.64 issues alone", {0xED90, 0x0B00, 0xED90, 0x1B02}, 2, -1},
    {"vadd.f64; adds: double precision in slot 0 pairs", {0xEE31, 0x0B02, 0x3001}, 1, -1},
    {"adds; vadd.f64: double precision never in slot 1", {0x3001, 0xEE31, 0x0B02}, 2, -1},
    {"vmul.f64 twice, independent: the pipe stalls 1", {0xEE21, 0x0B02, 0xEE24, 0x3B05}, 3, -1},
    {"vfma.f64 twice, independent: the pipe stalls 2", {0xEEA1, 0x0B02, 0xEEA4, 0x3B05}, 4, -1},
    {"vdiv.f32 s0; vadd.f32 s3,s0,s0: 16", {0xEE80, 0x0A81, 0xEE70, 0x1A00}, 17, -1},
    {"vdiv.f64 d0; vadd.f64 d3,d0,d0: 30", {0xEE81, 0x0B02, 0xEE30, 0x3B00}, 31, -1},
    {"vfma.f32 s0 twice: 3 into the accumulator", {0xEEA0, 0x0A81, 0xEEA1, 0x0A82}, 4, -1},
    {"vfma.f32 s0; vfma.f32 s3,s0,s4: 5 into a multiplicand", {0xEEA0, 0x0A81, 0xEEE0, 0x1A02}, 6},
    {"ldr r0; adds r0,#1: load to use 2", {0x6808, 0x3001}, 3, -1},
    {"ldr r0; ldr r2: loads pair", {0x6808, 0x684A}, 1, -1},
    {"str r0; str r2: one store a cycle", {0x6008, 0x604A}, 2, -1},
    {"push {r4-r7,lr}: alone, two words a cycle", {0xB5F0}, 3, -1},
    {"udiv r0,r1,r2; adds r3,#1: the divide holds issue for 7", {0xFBB1, 0xF0F2, 0x3301}, 8, -1},
    {"ldrd r0,r1,[r2]; ldr r3: LDRD issues alone", {0xE9D2, 0x0100, 0x6893}, 2, -1},
    {"mul r0,r1,r2; adds r0,#1: multiply to use 2", {0xFB01, 0xF002, 0x3001}, 3, -1},
    {"vmov r0,s0; adds r0,#1: transfer to use 3", {0xEE10, 0x0A10, 0x3001}, 4, -1},
    {"vcmp; vmrs APSR_nzcv; it gt; movgt: flags through the FPSCR",
     {0xEEB4, 0x0A60, 0xEEF1, 0xFA10, 0xBFC8, 0x4608},
     3,
     -1},
    {"vpush {d8,d9}; adds: four words in two cycles", {0xED2D, 0x8B04, 0x3001}, 3, -1},
    {"pop {r4,pc}: a return, taken", {0xBD10}, 2, 0},
    {"vldr d0; vadd.f64 d1,d0,d0: load to use 2", {0xED90, 0x0B00, 0xEE30, 0x1B00}, 3, -1},
    {"vmov d0,r0,r1; adds: two core registers, alone", {0xEC41, 0x0B10, 0x3201}, 2, -1},
    {"vldmia r0!,{s0-s5}; vadd.f32 s6,s5,s5: the last word two after three cycles",
     {0xECB0, 0x0A06, 0xEE32, 0x3AA2},
     5,
     -1},
    {"ldr r0,[r1],#4; adds r1,#1: the written-back base after 1", {0xF851, 0x0B04, 0x3101}, 2, -1},
    {"vcvt.f64.f32 d1,s0; vadd.f64 d2,d1,d1: conversion 3",
     {0xEEB7, 0x1AC0, 0xEE31, 0x2B01},
     4,
     -1},
    {"cmp r2,#0; adds r0,#1; bne; adds r1,#1: not taken", {0x2A00, 0x3001, 0xD102, 0x3101}, 2, -1},
    {"cmp r2,#0; adds r0,#1; bne; adds r1,#1: taken costs a cycle",
     {0x2A00, 0x3001, 0xD102, 0x3101},
     4,
     2},
};

TEST(CycleModel, HandMadeSequencesTakeTheCyclesTheTimingTableGives) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> bytes;
        for (uint16_t hw : c.code) {
            // Low byte first, as the code lies in memory: 0xEE30 becomes 0x30, 0xEE.
            bytes.push_back(static_cast<uint8_t>(hw));
            bytes.push_back(static_cast<uint8_t>(hw >> 8));
        }
        const auto instructions = decodeThumbBlock(bytes);
        CycleModel model;
        for (size_t i = 0; i < instructions.size(); ++i) {
            model.issue(instructions[i]);
            // The report must come after the branch has issued and before the next instruction
            // does, since it is the next one that is delayed. The cast keeps the comparison
            // signed, so -1 matches no index.
            if (static_cast<int>(i) == c.takenAfter) model.branchTaken();
        }
        EXPECT_EQ(model.cycles(), c.cycles);
        // An encoding the model did not know would still add to the count, so a matching total
        // alone would not prove that the right timing rule was used.
        EXPECT_EQ(model.unknownInstructions(), 0u);
    }
}

TEST(CycleModel, UnknownEncodingsAreCountedAndResetStartsAgain) {
    const uint8_t ldrex[] = {0x50, 0xE8, 0x00, 0x0F};  // ldrex r0, [r0]
    CycleModel model;
    // Hands over the whole decoded block in one call, where the test above issues one instruction
    // at a time.
    model.issue(decodeThumbBlock(ldrex));
    EXPECT_EQ(model.unknownInstructions(), 1u);
    // An unknown instruction is charged one cycle, so a run goes on and the separate counter tells
    // how far to trust the total.
    EXPECT_EQ(model.cycles(), 1u);
    // Clears the cycle count and the unknown counter together, so one model can measure several
    // runs.
    model.reset();
    EXPECT_EQ(model.cycles(), 0u);
    EXPECT_EQ(model.unknownInstructions(), 0u);
}

}  // namespace
