# Warning and sanitizer flags, applied per target.

function(wyq_set_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
endfunction()

# Usage requirements of the sanitizer build, linked by every target of the project.
add_library(wyq_sanitize INTERFACE)
if(WYQ_SANITIZE STREQUAL "address")
  target_compile_options(wyq_sanitize INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                                                -fno-sanitize-recover=undefined)
  target_link_options(wyq_sanitize INTERFACE -fsanitize=address,undefined)
elseif(WYQ_SANITIZE STREQUAL "thread")
  target_compile_options(wyq_sanitize INTERFACE -fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  target_link_options(wyq_sanitize INTERFACE -fsanitize=thread)
elseif(NOT WYQ_SANITIZE STREQUAL "")
  message(FATAL_ERROR "WYQ_SANITIZE must be empty, 'address' or 'thread'")
endif()

# Fuzzing builds: every unit of the project carries the coverage hooks libFuzzer steers by; the
# targets in fuzz/ link the fuzzer itself.
if(WYQ_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "WYQ_FUZZ needs clang (libFuzzer comes with it), not "
                        "${CMAKE_CXX_COMPILER_ID}: configure with -DCMAKE_CXX_COMPILER=clang++ "
                        "-DCMAKE_C_COMPILER=clang")
  endif()
  if(NOT WYQ_SANITIZE STREQUAL "address")
    message(FATAL_ERROR "WYQ_FUZZ runs the targets under ASan+UBSan: add -DWYQ_SANITIZE=address")
  endif()
  target_compile_options(wyq_sanitize INTERFACE -fsanitize=fuzzer-no-link)
endif()
