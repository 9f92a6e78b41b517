# Cross build for 64-bit Windows with MinGW-w64 (POSIX thread model, so the
# standard library has std::thread and std::mutex). kalo.exe and comp.dll
# link the compiler's shared runtime (libstdc++-6.dll, libgcc_s_seh-1.dll,
# libwinpthread-1.dll, copied beside them): one C++ runtime in the process
# means one global locale, so a host's message facet reaches the plug-in.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
