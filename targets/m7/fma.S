@ fma(x, y, z) for the single-precision-FPU image: x * y + z rounded once, to nearest with ties to
@ even. This is the common case on 32-bit words: x and y normal (below 2^1017), z normal or zero,
@ the exact sum held in 128 bits beside the 106-bit product, with its top word left non-zero, and a
@ normal result; and a zero product or one far below z, which leave z. Everything else (a z below
@ the product's lowest bit, a cancellation that clears the sum's top word, about ten bits below the
@ product's top, subnormal or overflowing results, infinite and NaN operands) goes on, with d0-d2
@ as they came, to kvExactFma. The instructions are ordered for the core's two issue slots.

    .syntax unified
    .thumb
    .text

    .global fma
    .type fma, %function
    .thumb_func
fma:
    vmov    r0, r1, d0
    vmov    r2, r3, d1
    push    {r4-r10, lr}
    vmov    r4, r5, d2
    @ Biased exponents from 1 to 0x7F8: the largest few binades go to the exact code too, so that
    @ one immediate bounds them. The product starts as soon as x and y pass, and the checks of z
    @ fill the multiplies' latency.
    ubfx    r6, r1, #20, #11
    ubfx    r7, r3, #20, #11
    @ r9 bit 31: the product's sign; r10 bit 31: set where z's sign differs from it.
    eor     r9, r1, r3
    sub     r10, r6, #1
    bfc     r1, #20, #12
    cmp     r10, #0x7F8
    orr     r1, r1, #0x100000
    bhs     .LxyNotNormal
    sub     r10, r7, #1
    bfc     r3, #20, #12
    cmp     r10, #0x7F8
    orr     r3, r3, #0x100000
    bhs     .LxyNotNormal
    add     r6, r6, r7
    @ The product p3:p2:p1:p0 in lr:r2:r12:r7, within [2^104, 2^106).
    umull   r7, r12, r0, r2
    ubfx    r8, r5, #20, #11
    umull   r2, lr, r1, r2
    eor     r10, r9, r5
    umaal   r12, r2, r0, r3
    sub     r8, r8, #1
    umaal   r2, lr, r1, r3
    and     r9, r9, #0x80000000
    cmp     r8, #0x7F8
    bhs     .LzNotNormal
    bfc     r5, #20, #12
    @ r8: z's lowest bit in units of the product's, 2^(ex + ey - 2150).
    sub     r8, r8, r6
    orr     r5, r5, #0x100000
    addw    r8, r8, #1076
.Laligned:
    @ z << (shift & 31) in r3:r5:r4, added at word shift >> 5.
    and     r0, r8, #31
    cmp     r8, #74
    rsb     r1, r0, #32
    bhi     .LzFar
    lsr     r3, r5, r1
    lsl     r5, r5, r0
    lsr     r1, r4, r1
    lsl     r4, r4, r0
    orr     r5, r5, r1
    @ Most sums lie at word 1 and, in the tone stack's alternating sums, subtract: that case falls
    @ through to the rounding.
    sub     r8, r8, #32
    cmp     r8, #32
    bhs     .LotherWord
    tst     r10, #0x80000000
    beq     .Ladd1
    subs    r12, r12, r4
    sbcs    r2, r2, r5
    sbcs    lr, lr, r3
    bmi     .Lnegate
.Lnormalise:
    cmp     lr, #0
    beq     .Ldecline
    @ The top 64 bits in lr:r2, and r12 non-zero where any bit below them is set.
    clz     r0, lr
    rsb     r1, r0, #32
    sub     r6, r6, r0
    lsl     lr, lr, r0
    lsr     r3, r2, r1
    lsl     r2, r2, r0
    lsr     r4, r12, r1
    lsl     r12, r12, r0
    @ r6: the biased exponent less one, which must lie in [0, 0x7F8).
    subw    r6, r6, #1001
    orr     lr, lr, r3
    orr     r2, r2, r4
    orr     r12, r12, r7
    cmp     r6, #0x7F8
    bhs     .Ldecline
    @ To nearest, ties to even: the bits below are folded into bit 0, then 0x3FF and the last kept
    @ bit are added below it.
    ubfx    r1, r2, #11, #1
    cmp     r12, #0
    addw    r1, r1, #0x3FF
    it      ne
    orrne   r2, r2, #1
    @ The hidden bit carries into the exponent field, as does a rounding out of 53 bits.
    add     r9, r9, r6, lsl #20
    adds    r2, r2, r1
    adc     lr, lr, #0
    lsr     r0, r2, #11
    lsr     r1, lr, #11
    orr     r0, r0, lr, lsl #21
    add     r1, r1, r9
    vmov    d0, r0, r1
    pop     {r4-r10, pc}

.Ladd1:
    adds    r12, r12, r4
    adcs    r2, r2, r5
    adc     lr, lr, r3
    b       .Lnormalise
.LotherWord:
    @ r8 is now shift - 32: negative for word 0, 32 and above for word 2.
    cmp     r8, #0
    bge     .Lword2
.Lword0:
    tst     r10, #0x80000000
    bne     .Lsubtract0
    adds    r7, r7, r4
    adcs    r12, r12, r5
    adcs    r2, r2, r3
    adc     lr, lr, #0
    b       .Lnormalise
.Lsubtract0:
    subs    r7, r7, r4
    sbcs    r12, r12, r5
    sbcs    r2, r2, r3
    sbcs    lr, lr, #0
    bmi     .Lnegate
    b       .Lnormalise
.Lword2:
    tst     r10, #0x80000000
    bne     .Lsubtract2
    adds    r2, r2, r4
    adc     lr, lr, r5
    b       .Lnormalise
.Lsubtract2:
    subs    r2, r2, r4
    sbcs    lr, lr, r5
    bpl     .Lnormalise
.Lnegate:
    movs    r0, #0
    rsbs    r7, r7, #0
    sbcs    r12, r0, r12
    sbcs    r2, r0, r2
    sbc     lr, r0, lr
    eor     r9, r9, #0x80000000
    b       .Lnormalise

.LzNotNormal:
    @ A zero z adds nothing: the product alone, rounded.
    orr     r0, r4, r5, lsl #1
    cmp     r0, #0
    bne     .Ldecline
    movs    r4, #0
    movs    r5, #0
    movs    r8, #0
    b       .Laligned

.LzFar:
    @ Below the product's lowest bit, or far above it.
    cmp     r8, #0
    blt     .Ldecline
    @ From 108 places up, the product is below a quarter of z's last place, and of the half place
    @ below a power of two: z is the result.
    cmp     r8, #108
    bge     .LzAlone
    @ z at bit 74, the product moved down by k = shift - 74 with what it loses jammed into its
    @ lowest bit, which z leaves free.
    sub     r8, r8, #74
    add     r6, r6, r8
    movs    r0, #0
.Lwords:
    cmp     r8, #32
    blo     .Lbits
    orr     r0, r0, r7
    mov     r7, r12
    mov     r12, r2
    mov     r2, lr
    mov     lr, #0
    sub     r8, r8, #32
    b       .Lwords
.Lbits:
    cmp     r8, #0
    beq     .Ljam
    rsb     r1, r8, #32
    lsl     r3, r7, r1
    orr     r0, r0, r3
    lsr     r7, r7, r8
    lsl     r3, r12, r1
    orr     r7, r7, r3
    lsr     r12, r12, r8
    lsl     r3, r2, r1
    orr     r12, r12, r3
    lsr     r2, r2, r8
    lsl     r3, lr, r1
    orr     r2, r2, r3
    lsr     lr, lr, r8
.Ljam:
    cmp     r0, #0
    it      ne
    orrne   r7, r7, #1
.LzAt74:
    lsr     r3, r4, #22
    lsl     r4, r4, #10
    orr     r5, r3, r5, lsl #10
    b       .Lword2
.LzAlone:
    vmov.f32 s0, s4
    vmov.f32 s1, s5
    pop     {r4-r10, pc}

.LxyNotNormal:
    @ A zero x beside a finite y, or the other way round, leaves a normal z.
    vmov    r0, r1, d0
    vmov    r2, r3, d1
    orrs    r6, r0, r1, lsl #1
    beq     .LxZero
    orrs    r7, r2, r3, lsl #1
    bne     .Ldecline
    @ The exponent field is all ones where this carries.
    lsl     r6, r1, #1
    cmn     r6, #0x00200000
    bcs     .Ldecline
    b       .LproductZero
.LxZero:
    lsl     r7, r3, #1
    cmn     r7, #0x00200000
    bcs     .Ldecline
.LproductZero:
    ubfx    r8, r5, #20, #11
    sub     r8, r8, #1
    cmp     r8, #0x7F8
    bhs     .Ldecline
    b       .LzAlone

.Ldecline:
    pop     {r4-r10, lr}
    b       kvExactFma
    .size fma, . - fma
