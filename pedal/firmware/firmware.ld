/* The reference firmware on the board's lower halves; the upper half of each memory is left to the
   module image's regions, which the loader places at the bases of the command line. */

ENTRY(reset_handler)

MEMORY
{
  FLASH (rx) : ORIGIN = 0x00000000, LENGTH = 2M
  RAM (rwx)  : ORIGIN = 0x20000000, LENGTH = 2M
}

/* The handlers' stack (MSP) and the main loop's (PSP) sit at the top of the firmware's RAM, the
   C library's heap grows up from the end of .bss towards them. */
msp_stack_size = 8K;
psp_stack_size = 16K;

SECTIONS
{
  .vectors : { KEEP(*(.vectors)) } > FLASH

  .text :
  {
    *(.text .text.*)
    *(.rodata .rodata.*)
    KEEP(*(.init)) KEEP(*(.fini))
    . = ALIGN(4);
    __preinit_array_start = .;
    KEEP(*(.preinit_array))
    __preinit_array_end = .;
    __init_array_start = .;
    KEEP(*(SORT(.init_array.*)))
    KEEP(*(.init_array))
    __init_array_end = .;
    __fini_array_start = .;
    KEEP(*(SORT(.fini_array.*)))
    KEEP(*(.fini_array))
    __fini_array_end = .;
    . = ALIGN(8);
  } > FLASH

  .ARM.exidx : { *(.ARM.exidx* .gnu.linkonce.armexidx.*) } > FLASH

  .data : ALIGN(8)
  {
    data_start = .;
    *(.data .data.*)
    . = ALIGN(8);
    data_end = .;
  } > RAM AT > FLASH
  data_load = LOADADDR(.data);

  .bss (NOLOAD) : ALIGN(8)
  {
    bss_start = .;
    __bss_start__ = .;
    *(.bss .bss.* COMMON)
    . = ALIGN(8);
    bss_end = .;
    __bss_end__ = .;
  } > RAM

  end = .;
  _end = .;


  /DISCARD/ : { *(.comment .note .note.*) }
}

psp_stack_top = ORIGIN(RAM) + LENGTH(RAM);
psp_stack_bottom = psp_stack_top - psp_stack_size;
msp_stack_top = psp_stack_bottom;
msp_stack_bottom = msp_stack_top - msp_stack_size;

ASSERT(end <= msp_stack_bottom, "the firmware's data runs into its stacks")
