/* The module image as the pedal's flash holds it, and the self-test's input vector. */
    .section .rodata.kv_image, "a"
    .balign 8
    .global kv_image_start
kv_image_start:
    .incbin KV_IMAGE_FILE
    .global kv_image_end
kv_image_end:

    .section .rodata.kv_self_test_input, "a"
    .balign 4
    .global kv_self_test_input_start
kv_self_test_input_start:
    .incbin KV_SELF_TEST_INPUT
    .global kv_self_test_input_end
kv_self_test_input_end:
