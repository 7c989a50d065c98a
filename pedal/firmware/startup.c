#include <stdint.h>
#include <string.h>

#include "pedal/firmware/board.h"

extern uint32_t data_start[], data_end[], data_load[], bss_start[], bss_end[];
extern uint32_t msp_stack_top[], msp_stack_bottom[], psp_stack_top[], psp_stack_bottom[];

int main(void);
void exit(int status);
void systick_handler(void);

/* newlib's init and fini arrays call these; the start files that define them are not linked. */
void _init(void) {}
void _fini(void) {}

static void paint(uint32_t* bottom, uint32_t* top) {
    for (volatile uint32_t* word = bottom; word < top; ++word) *word = stack_paint;
}

/* Runs on the main loop's stack, with the handlers' stack still untouched. */
__attribute__((noreturn, used)) static void reset_continue(void) {
    memcpy(data_start, data_load, (size_t)((char*)data_end - (char*)data_start));
    memset(bss_start, 0, (size_t)((char*)bss_end - (char*)bss_start));
    paint(msp_stack_bottom, msp_stack_top);
    uint32_t* sp;
    __asm__ volatile("mov %0, sp" : "=r"(sp));
    paint(psp_stack_bottom, sp - 16);
    exit(main());
    for (;;) {
    }
}

/* The FPU is on before the first VFP instruction, and the main loop runs on the process stack so
   that each stack's deepest use can be read on its own. */
__attribute__((naked, noreturn)) void reset_handler(void) {
    __asm__ volatile(
        "ldr r0, =0xE000ED88\n"
        "ldr r1, [r0]\n"
        "orr r1, r1, #(0xF << 20)\n"
        "str r1, [r0]\n"
        "dsb\n"
        "isb\n"
        "ldr r0, =psp_stack_top\n"
        "msr psp, r0\n"
        "movs r0, #2\n"
        "msr control, r0\n"
        "isb\n"
        "b reset_continue\n"
        ".ltorg\n");
}

/* Hands the stacked registers of whichever stack was in use to the report. */
__attribute__((naked, noreturn)) static void fault_handler(void) {
    __asm__ volatile(
        "tst lr, #4\n"
        "ite eq\n"
        "mrseq r0, msp\n"
        "mrsne r0, psp\n"
        "b board_fault\n");
}

__attribute__((section(".vectors"), used)) static void (*const vectors[16])(void) = {
    (void (*)(void))msp_stack_top,
    reset_handler,
    fault_handler, /* NMI */
    fault_handler, /* HardFault */
    fault_handler, /* MemManage */
    fault_handler, /* BusFault */
    fault_handler, /* UsageFault */
    0,
    0,
    0,
    0,
    fault_handler, /* SVCall */
    fault_handler, /* DebugMonitor */
    0,
    fault_handler, /* PendSV */
    systick_handler,
};
