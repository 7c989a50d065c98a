// The image's ELF entry address. The host reaches the module through the descriptor, never here.
extern "C" int imageEntry() {
    return 0;
}
