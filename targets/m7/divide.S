@ __aeabi_ddiv(n, d) for the single-precision-FPU image: n / d rounded to nearest with ties to
@ even, operands and result in core register pairs (n in r0:r1, d in r2:r3). This is the frames'
@ case: normal operands, d's significand that of the last division, whose reciprocal
@ kvLastReciprocal keeps, and a quotient well inside the normal range. Everything else goes on,
@ with r0-r3 as they came, to kvDivide (targets/m7/divide.cpp), which does the same arithmetic.

    .syntax unified
    .thumb
    .text

    .global __aeabi_ddiv
    .type __aeabi_ddiv, %function
    .thumb_func
__aeabi_ddiv:
    push    {r4-r10, lr}
    ubfx    r4, r1, #20, #11
    ubfx    r5, r3, #20, #11
    sub     r6, r4, #1
    sub     r7, r5, #1
    cmp     r6, #0x7F8
    it      lo
    cmplo   r7, #0x7F8
    bhs     .Lany
    ldr     r12, =kvLastReciprocal
    @ The significands: n's in r6:r0, d's in r7:r2.
    ubfx    r7, r3, #0, #20
    ldrd    r8, r9, [r12]
    ubfx    r6, r1, #0, #20
    orr     r7, r7, #0x100000
    orr     r6, r6, #0x100000
    cmp     r8, r2
    it      eq
    cmpeq   r9, r7
    bne     .Lany
    @ r4: the biased exponent before the quotient's normalisation, from 2 to 0x7F1.
    sub     r4, r4, r5
    addw    r4, r4, #1021
    cmp     r4, #0x7F0
    bhs     .Lany
    adds    r4, r4, #2
    ldrd    r8, r9, [r12, #8]
    @ Below d's significand, n's is doubled: the quotient then lies in [2^53, 2^54).
    cmp     r0, r2
    sbcs    r5, r6, r7
    bhs     .Lproduct
    adds    r0, r0, r0
    adc     r6, r6, r6
    sub     r4, r4, #1
.Lproduct:
    @ r1 bit 31: the quotient's sign.
    eor     r1, r1, r3
    and     r1, r1, #0x80000000
    @ n * v in lr:r3:r5:r10, and its bits from 63 up, Q or Q - 1, in r9:r8.
    umull   r10, r5, r0, r8
    umull   r3, lr, r6, r8
    umaal   r5, r3, r0, r9
    umaal   r3, lr, r6, r9
    lsl     r8, r3, #1
    lsl     r9, lr, #1
    orr     r8, r8, r5, lsr #31
    orr     r9, r9, r3, lsr #31
    @ The remainder n * 2^53 - Q * d, below 2^55, in r5:r10, computed modulo 2^64; where it
    @ reaches d, Q is one more.
    umull   r10, r5, r8, r2
    mla     r5, r8, r7, r5
    mla     r5, r9, r2, r5
    lsl     r0, r0, #21
    rsbs    r10, r10, #0
    sbc     r5, r0, r5
    cmp     r10, r2
    sbcs    r3, r5, r7
    blo     .Lround
    adds    r8, r8, #1
    adc     r9, r9, #0
.Lround:
    @ To nearest: (Q + 1) / 2. No quotient is a tie: n * 2^s = Q * d with Q odd would need 2^53 to
    @ divide d's significand.
    adds    r8, r8, #1
    adc     r9, r9, #0
    lsr     r0, r8, #1
    orr     r0, r0, r9, lsl #31
    lsr     r9, r9, #1
    @ The hidden bit carries into the exponent field, as does a rounding out of 53 bits.
    sub     r4, r4, #1
    add     r1, r1, r9
    add     r1, r1, r4, lsl #20
    pop     {r4-r10, pc}

.Lany:
    pop     {r4-r10, lr}
    b       kvDivide
    .size __aeabi_ddiv, . - __aeabi_ddiv
