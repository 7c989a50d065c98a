#include "targets/x86-64-v3/frames_in_turn.h"

#include "dsp/vector_isa.h"

#if defined(KV_VECTOR_LANES)

#include "module/frames_in_turn.h"

// Flattened, so that every stage's fused multiply-add is inlined here and becomes the instruction.
[[gnu::flatten]] void KV_VECTOR_ISA::runFramesInTurnFused(float* samples, uint32_t frameCount,
                                                          const volatile uint8_t* runFlag) {
    framesInTurn(samples, frameCount, runFlag);
}

#endif
