# Cortex-M7, Thumb, hard float, with Debian's bare-metal toolchain (gcc-arm-none-eabi, newlib).
# KESTROVAINE_ARM_FPU picks the FPU: fpv5-d16 (double precision, the default) or fpv5-sp-d16
# (single precision only: doubles then run in libgcc's software routines).
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR cortex-m7)

set(CMAKE_C_COMPILER arm-none-eabi-gcc)
set(CMAKE_CXX_COMPILER arm-none-eabi-g++)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KESTROVAINE_ARM_FPU)

if(NOT KESTROVAINE_ARM_FPU)
  set(KESTROVAINE_ARM_FPU fpv5-d16)
endif()
set(KESTROVAINE_ARM_FPU ${KESTROVAINE_ARM_FPU} CACHE STRING "FPU of the Cortex-M7: fpv5-d16 or fpv5-sp-d16")

set(kestrovaine_arm_target "-mcpu=cortex-m7 -mfpu=${KESTROVAINE_ARM_FPU} -mfloat-abi=hard -mthumb")
set(CMAKE_C_FLAGS_INIT "${kestrovaine_arm_target}")
set(CMAKE_CXX_FLAGS_INIT "${kestrovaine_arm_target}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${kestrovaine_arm_target}")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
