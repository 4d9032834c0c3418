# quelm_system_sources(<var> <folder>): the .cpp files of the folder for the
# system being built for. A file x_win.cpp is the Windows side of x.cpp: on
# Windows it takes x.cpp's place, elsewhere it is left out.
function(quelm_system_sources var folder)
  file(GLOB sources CONFIGURE_DEPENDS ${folder}/*.cpp)
  file(GLOB win_sources CONFIGURE_DEPENDS ${folder}/*_win.cpp)
  if(win_sources)
    list(REMOVE_ITEM sources ${win_sources})
  endif()
  if(WIN32)
    foreach(win_source IN LISTS win_sources)
      string(REGEX REPLACE "_win\\.cpp$" ".cpp" other_side ${win_source})
      list(REMOVE_ITEM sources ${other_side})
    endforeach()
    list(APPEND sources ${win_sources})
  endif()
  set(${var} ${sources} PARENT_SCOPE)
endfunction()
