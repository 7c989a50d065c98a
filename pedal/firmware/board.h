#ifndef KESTROVAINE_PEDAL_BOARD_H
#define KESTROVAINE_PEDAL_BOARD_H

#include <stdint.h>

/* The Cortex-M7's system registers the firmware touches. */
#define KV_REG(address) (*(volatile uint32_t*)(address))
#define SYST_CSR KV_REG(0xE000E010u)
#define SYST_RVR KV_REG(0xE000E014u)
#define SYST_CVR KV_REG(0xE000E018u)
#define SCB_CCR KV_REG(0xE000ED14u)
#define SCB_SHPR3 KV_REG(0xE000ED20u)
#define SCB_CFSR KV_REG(0xE000ED28u)
#define SCB_HFSR KV_REG(0xE000ED2Cu)
#define SCB_ICIALLU KV_REG(0xE000EF50u)
#define SCB_DCCMVAC KV_REG(0xE000EF68u)
#define MPU_CTRL KV_REG(0xE000ED94u)
#define FPU_FPCCR KV_REG(0xE000EF34u)
#define FPU_FPDSCR KV_REG(0xE000EF3Cu)
#define FPU_MVFR0 KV_REG(0xE000EF40u)
#define FPU_MVFR2 KV_REG(0xE000EF48u)

#define SCB_CCR_DC (1u << 16)
#define SCB_CCR_IC (1u << 17)
#define FPU_FPCCR_ASPEN (1u << 31)
#define FPU_FPCCR_LSPEN (1u << 30)

/* The FPSCR fields that change results: alternative half precision, default NaN, flush to zero
 * and the rounding mode. */
#define FPSCR_MODE_MASK 0x07C00000u

/* Words below each stack's deepest use still hold this. */
#define stack_paint 0xA5F00D5Au

/* Prints the faulting state through semihosting and ends the run. */
__attribute__((noreturn)) void board_fault(const uint32_t* frame);

#endif
