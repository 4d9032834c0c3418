# 32-bit: only a 32-bit process can load the vendor's skydll.dll.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(QUELM_WIN_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
