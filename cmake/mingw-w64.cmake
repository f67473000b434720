# Cross build for Windows with Debian's MinGW-w64 (POSIX threads), running
# test programs under Wine. KOLVEX_MINGW_ARCH picks the machine: i686 for
# the exe players get (it runs on every Windows the game runs on, 32-bit and
# 64-bit), x86_64 for the 64-bit build kept for CI.
set(KOLVEX_MINGW_ARCH x86_64 CACHE STRING "i686 or x86_64")
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${KOLVEX_MINGW_ARCH})
set(triple ${KOLVEX_MINGW_ARCH}-w64-mingw32)
set(CMAKE_C_COMPILER ${triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triple}-g++-posix)
set(CMAKE_RC_COMPILER ${triple}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# A 64-bit program goes to Wine's 64-bit loader itself: /usr/bin/wine starts
# the 32-bit loader wherever that is installed, which hands a 64-bit program
# on, and that hand-over now and then fails when many programs start at once
# ("ShellExecuteEx failed: Internal error", the program never run).
if(KOLVEX_MINGW_ARCH STREQUAL "x86_64")
  find_program(KOLVEX_WINE NAMES wine64 PATHS /usr/lib/wine REQUIRED)
else()
  find_program(KOLVEX_WINE NAMES wine REQUIRED)
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${KOLVEX_WINE})
