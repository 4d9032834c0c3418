# Header-only Asio and fmt for the Windows build. Their headers come from the
# build machine's packages through a folder of links, so that /usr/include
# itself (with the machine's C library headers) never joins the include path.
set(QUELM_WIN_HEADERS ${CMAKE_BINARY_DIR}/win-headers)
file(MAKE_DIRECTORY ${QUELM_WIN_HEADERS})
foreach(entry IN ITEMS asio asio.hpp fmt)
  if(NOT EXISTS /usr/include/${entry})
    message(FATAL_ERROR "/usr/include/${entry} is missing: run make deps")
  endif()
  file(CREATE_LINK /usr/include/${entry} ${QUELM_WIN_HEADERS}/${entry} SYMBOLIC)
endforeach()

add_library(quelm_win_headers INTERFACE)
target_include_directories(quelm_win_headers SYSTEM INTERFACE ${QUELM_WIN_HEADERS})

# fmt/os.h needs the compiled library; nothing here uses it.
add_library(fmt::fmt INTERFACE IMPORTED)
target_link_libraries(fmt::fmt INTERFACE quelm_win_headers)
target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY=1)

# Windows 7 and later; Asio's sockets need Winsock 2 and its extensions.
# mingw's time.h offers localtime_r and gmtime_r on request.
add_compile_definitions(_WIN32_WINNT=0x0601 WINVER=0x0601 WIN32_LEAN_AND_MEAN NOMINMAX _POSIX_THREAD_SAFE_FUNCTIONS)
