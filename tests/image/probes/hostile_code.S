/* Images whose Process never does a frame's work but keeps the emulated pedal busy, each chosen
   to defeat one of its bounds; PATTERN picks which:
     1  a chain of nearly 512 Ki branches (a megabyte, the most a region may hold) to the next instruction that returns at its end, each branch a
        block of its own, more than the translator's cache holds;
     2  the same chain looping back to its start;
     3  an indirect branch to itself. */
    .syntax unified
    .thumb
    .section .rodata.algorithmHeader, "a"
    .global algorithmHeader
algorithmHeader:
    .word 0, 0, 0, 0, 0, 0x0300000F, name, init, process, 0xFFAA55AA
    .section .rodata.name, "a"
name:
    .asciz "hostile code"
    .text
    .global imageEntry
    .thumb_func
imageEntry:
    bx lr
    .thumb_func
init:
    bx lr
    .thumb_func
process:
#if PATTERN == 3
    adr r0, 1f
    adds r0, #1
1:  bx r0
#else
    .rept 0x80000 - 64
    b . + 2
    .endr
#if PATTERN == 1
    bx lr
#else
    b.w process
#endif
#endif
