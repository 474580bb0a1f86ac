# Cross-builds the Windows x86-64 agent with mingw-w64 (POSIX thread model),
# linked statically so the .exe needs nothing beside Windows' own DLLs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(GAMEDETECT_MINGW_PREFIX x86_64-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${GAMEDETECT_MINGW_PREFIX}-gcc-posix)
find_program(CMAKE_CXX_COMPILER NAMES ${GAMEDETECT_MINGW_PREFIX}-g++-posix)
if(NOT CMAKE_C_COMPILER OR NOT CMAKE_CXX_COMPILER)
  message(FATAL_ERROR "mingw-w64 (${GAMEDETECT_MINGW_PREFIX}-g++-posix) not found: on Debian or "
                      "Ubuntu, sudo apt-get install g++-mingw-w64-x86-64-posix")
endif()
find_program(CMAKE_RC_COMPILER NAMES ${GAMEDETECT_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${GAMEDETECT_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Tests of the Windows build run under Wine.
find_program(GAMEDETECT_WINE NAMES wine wine64)
if(GAMEDETECT_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${GAMEDETECT_WINE})
endif()
