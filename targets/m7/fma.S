@ fma(x, y, z) for the single-precision-FPU image: x * y + z rounded once, to nearest with ties to
@ even. This is the common case on 32-bit words: x and y normal, z normal or zero, the exact sum
@ held in 128 bits beside the 106-bit product, with its top word left non-zero, and a normal
@ result. Everything else (a z below the product's lowest bit, a cancellation that clears the sum's
@ top word, about ten bits below the product's top, subnormal or overflowing results, zero,
@ infinite and NaN operands) goes on, with d0-d2 as they came, to kvExactFma.

    .syntax unified
    .thumb
    .text

    .global fma
    .type fma, %function
    .thumb_func
fma:
    push    {r4-r10, lr}
    vmov    r0, r1, d0
    vmov    r2, r3, d1
    vmov    r4, r5, d2
    movw    r12, #0x7FE
    ubfx    r6, r1, #20, #11
    ubfx    r7, r3, #20, #11
    ubfx    r8, r5, #20, #11
    sub     r9, r6, #1
    sub     r10, r7, #1
    cmp     r9, r12
    it      lo
    cmplo   r10, r12
    bhs     .Ldecline
    add     r6, r6, r7
    @ r9 bit 31: the product's sign; r10 bit 31: set where z's sign differs from it.
    eor     r9, r1, r3
    eor     r10, r9, r5
    and     r9, r9, #0x80000000
    bfc     r1, #20, #12
    orr     r1, r1, #0x100000
    bfc     r3, #20, #12
    orr     r3, r3, #0x100000
    sub     r7, r8, #1
    cmp     r7, r12
    bhs     .LzNotNormal
    bfc     r5, #20, #12
    orr     r5, r5, #0x100000
    @ r8: z's lowest bit in units of the product's, 2^(ex + ey - 2150).
    sub     r8, r8, r6
    addw    r8, r8, #1075
.Lmultiply:
    @ The product p3:p2:p1:p0 in lr:r2:r12:r7, within [2^104, 2^106).
    umull   r7, r12, r0, r2
    umull   r2, lr, r1, r2
    umaal   r12, r2, r0, r3
    umaal   r2, lr, r1, r3
    cmp     r8, #74
    bhi     .LzFar
    @ z << (shift & 31) in r3:r5:r4, added at word shift >> 5.
    and     r0, r8, #31
    rsb     r1, r0, #32
    lsr     r3, r5, r1
    lsl     r5, r5, r0
    lsr     r1, r4, r1
    orr     r5, r5, r1
    lsl     r4, r4, r0
    cmp     r8, #32
    blo     .Lword0
    cmp     r8, #64
    bhs     .Lword2
    tst     r10, #0x80000000
    bne     .Lsubtract1
    adds    r12, r12, r4
    adcs    r2, r2, r5
    adc     lr, lr, r3
    b       .Lnormalise
.Lsubtract1:
    subs    r12, r12, r4
    sbcs    r2, r2, r5
    sbcs    lr, lr, r3
    bmi     .Lnegate
    b       .Lnormalise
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
.Lnormalise:
    cmp     lr, #0
    beq     .Ldecline
    @ The top 64 bits in lr:r2, and r12 non-zero where any bit below them is set.
    clz     r0, lr
    rsb     r1, r0, #32
    lsl     lr, lr, r0
    lsr     r3, r2, r1
    orr     lr, lr, r3
    lsl     r2, r2, r0
    lsr     r3, r12, r1
    orr     r2, r2, r3
    lsl     r12, r12, r0
    orr     r12, r12, r7
    @ r6: the biased exponent less one, which must lie in [0, 2044].
    sub     r6, r6, r0
    subw    r6, r6, #1001
    movw    r3, #2044
    cmp     r6, r3
    bhi     .Ldecline
    @ To nearest, ties to even: the bits below are folded into bit 0, then 0x3FF and the last kept
    @ bit are added below it.
    cmp     r12, #0
    it      ne
    orrne   r2, r2, #1
    ubfx    r1, r2, #11, #1
    addw    r1, r1, #0x3FF
    adds    r2, r2, r1
    adc     lr, lr, #0
    lsr     r0, r2, #11
    orr     r0, r0, lr, lsl #21
    @ The hidden bit carries into the exponent field, as does a rounding out of 53 bits.
    lsr     lr, lr, #11
    add     lr, lr, r6, lsl #20
    add     r1, lr, r9
    vmov    d0, r0, r1
    pop     {r4-r10, pc}

.LzNotNormal:
    @ A zero z adds nothing: the product alone, rounded.
    orr     r7, r4, r5, lsl #1
    cmp     r7, #0
    bne     .Ldecline
    movs    r4, #0
    movs    r5, #0
    movs    r8, #0
    b       .Lmultiply

.LzFar:
    @ Below the product's lowest bit, or far above it.
    cmp     r8, #0
    blt     .Ldecline
    @ z at bit 74, the product moved down by k = shift - 74 with what it loses jammed into its
    @ lowest bit, which z leaves free.
    sub     r8, r8, #74
    add     r6, r6, r8
    cmp     r8, #106
    bhs     .Ltiny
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
.Ltiny:
    movs    r7, #1
    movs    r12, #0
    movs    r2, #0
    movs    lr, #0
    b       .LzAt74

.Ldecline:
    pop     {r4-r10, lr}
    b       kvExactFma
    .size fma, . - fma
