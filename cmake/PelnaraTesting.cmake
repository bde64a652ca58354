# One way to declare a test target.
#
#   pelnara_add_gtest(<target> SOURCES <files...> [LIBS <libs...>] [LABEL unit|e2e|gui]
#                     [INCLUDES <dirs...>] [DEFINES <defs...>])
#     A GoogleTest program whose tests CTest discovers, labelled (default
#     "unit") so that `ctest -L unit` is the fast loop. In the sanitizer
#     build its tests run with freed memory filled.
#
#   pelnara_add_fuzzer(<target> SOURCES <files...> [LIBS <libs...>] [ARGS <args...>]
#                      [CORPUS <generator target>] [TIMEOUT <seconds>])
#     A libFuzzer target, built only with PELNARA_FUZZ and clang, with a
#     short bounded run as a CTest test named <target>_smoke (label "fuzz").
#     With CORPUS, the test <target>_corpus first runs the generator with a
#     folder, and the fuzzer starts from the seeds written there.
include_guard(GLOBAL)
include(GoogleTest)

function(pelnara_add_gtest target)
  cmake_parse_arguments(T "" "LABEL" "SOURCES;LIBS;INCLUDES;DEFINES" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  add_executable(${target} ${T_SOURCES})
  target_link_libraries(${target} PRIVATE ${T_LIBS} GTest::gtest_main)
  if(T_INCLUDES)
    target_include_directories(${target} PRIVATE ${T_INCLUDES})
  endif()
  if(T_DEFINES)
    target_compile_definitions(${target} PRIVATE ${T_DEFINES})
  endif()
  set(environment "")
  if(PELNARA_SANITIZE)
    # Freed memory is overwritten, so that a read through a dangling view or
    # pointer gives wrong bytes even where ASan cannot see the read itself
    # (inside a library built without it, such as ICU or libjpeg). Added to
    # the options the caller gives, not in their place.
    set(environment ENVIRONMENT_MODIFICATION "ASAN_OPTIONS=string_append::max_free_fill_size=4096")
  endif()
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS ${T_LABEL} ${environment})
endfunction()

function(pelnara_add_fuzzer target)
  cmake_parse_arguments(F "" "CORPUS;TIMEOUT" "SOURCES;LIBS;ARGS" ${ARGN})
  if(NOT (PELNARA_FUZZ AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang"))
    return()
  endif()
  add_executable(${target} ${F_SOURCES})
  target_compile_options(${target} PRIVATE -fsanitize=fuzzer)
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${target} PRIVATE ${F_LIBS})
  if(NOT F_ARGS)
    set(F_ARGS -runs=20000 -max_len=4096)
  endif()
  if(F_CORPUS)
    set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${target}_corpus)
    add_test(NAME ${target}_corpus COMMAND ${F_CORPUS} ${corpus})
    set_tests_properties(${target}_corpus PROPERTIES LABELS fuzz FIXTURES_SETUP ${target}_corpus)
    list(APPEND F_ARGS ${corpus})
  endif()
  add_test(NAME ${target}_smoke COMMAND ${target} ${F_ARGS})
  set_tests_properties(${target}_smoke PROPERTIES LABELS fuzz)
  if(F_CORPUS)
    set_tests_properties(${target}_smoke PROPERTIES FIXTURES_REQUIRED ${target}_corpus)
  endif()
  if(F_TIMEOUT)
    set_tests_properties(${target}_smoke PROPERTIES TIMEOUT ${F_TIMEOUT})
  endif()
endfunction()
