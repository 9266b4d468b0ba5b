# The wasm preset's toolchain: Emscripten's own toolchain file, found through em-config on PATH
# (Debian's emscripten package, or any other installation).
find_program(CABDUMP_EM_CONFIG em-config REQUIRED)
execute_process(COMMAND ${CABDUMP_EM_CONFIG} EMSCRIPTEN_ROOT
  OUTPUT_VARIABLE CABDUMP_EMSCRIPTEN_ROOT OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
include(${CABDUMP_EMSCRIPTEN_ROOT}/cmake/Modules/Platform/Emscripten.cmake)
