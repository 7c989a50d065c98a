// Enough of a descriptor for the linker script's placement check; the probes test its refusals.
#ifdef __cplusplus
extern "C"
#endif
    __attribute__((section(".rodata.algorithmHeader"), used))
    const unsigned algorithmHeader[10] = {0};
