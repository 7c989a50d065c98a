/* The module image: three regions at fixed link addresses, which the host's loader relocates
   independently. Only zero-initialised state is allowed: nothing runs before the entries and the
   loader copies no RAM contents, so initialised data or a static constructor is a link error. */

ENTRY(imageEntry)

MEMORY
{
  IROM (rx) : ORIGIN = 0x00000000, LENGTH = 16M
  SROM (r)  : ORIGIN = 0x10000000, LENGTH = 16M
  IRAM (rw) : ORIGIN = 0x20000000, LENGTH = 16M
}

PHDRS
{
  irom PT_LOAD FLAGS(5);
  srom PT_LOAD FLAGS(4);
  iram PT_LOAD FLAGS(6);
}

/* Each region's size is a multiple of its alignment, so that a loader can end it exactly on a
   page boundary. */
SECTIONS
{
  ER_IROM :
  {
    KEEP(*(.rodata.algorithmHeader))
    *(.text .text.*)
    . = ALIGN(8);
  } > IROM :irom

  ER_SROM :
  {
    *(.rodata .rodata.* .constdata .constdata.*)
    . = ALIGN(8);
  } > SROM :srom

  ER_IRAM (NOLOAD) :
  {
    *(.bss .bss.* COMMON)
    . = ALIGN(8);
  } > IRAM :iram

  .refused_data : { *(.data .data.* .tdata .tdata.* .tbss .tbss.*) } > IRAM
  .refused_constructors :
  {
    *(.init_array .init_array.* .preinit_array .preinit_array.* .fini_array .fini_array.*)
    *(.ctors .ctors.* .dtors .dtors.* .init .fini)
  } > IRAM

  /DISCARD/ : { *(.ARM.exidx .ARM.exidx.* .ARM.extab .ARM.extab.* .comment .note .note.*) }
}

"Algorithm.axf" = 0;

ASSERT(algorithmHeader == ORIGIN(IROM), "the descriptor must open ER_IROM")
ASSERT(SIZEOF(.refused_data) == 0, "initialised data in the module: nothing would load it")
ASSERT(SIZEOF(.refused_constructors) == 0, "a static constructor or destructor in the module: nothing would run it")
