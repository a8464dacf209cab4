# wyq_check_sources_listed(<dir> <file>...): fails the configure step when a .cpp or .h file of
# <dir> is missing from the list, so that a new source file cannot be left out of the build.

function(wyq_check_sources_listed dir)
  file(GLOB present RELATIVE ${dir} ${dir}/*.cpp ${dir}/*.h)
  set(unlisted "")
  foreach(file IN LISTS present)
    if(NOT file IN_LIST ARGN)
      list(APPEND unlisted ${file})
    endif()
  endforeach()
  if(unlisted)
    list(JOIN unlisted " " unlisted)
    message(FATAL_ERROR "Files of ${dir} missing from the build's lists: ${unlisted}")
  endif()
endfunction()
