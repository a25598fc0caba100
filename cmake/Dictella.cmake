# Helpers shared by the engine and the shell, so that a test, a benchmark or a fuzz
# target is one call.

# The engine's arithmetic is fixed rounding by rounding: the compiler must never fuse a
# multiply and an add on its own, so every engine target (tests included, whose scalar
# twins follow the same order) gets these flags.
set(DICTELLA_ENGINE_FLAGS -mavx2 -mfma -mf16c -ffp-contract=off)

# dictella_test(NAME SOURCES src... [LIBS lib...] [LABELS label...] [ENGINE])
function(dictella_test name)
  cmake_parse_arguments(T "ENGINE" "" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT DICTELLA_TESTS OR DICTELLA_FUZZ)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  # For the helpers every test may share ("shell/tests/testing/scratch_dir.h").
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  if(T_ENGINE)
    target_compile_options(${name} PRIVATE ${DICTELLA_ENGINE_FLAGS})
  endif()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  # A GUI test runs (and lists its cases) inside a private desktop of its own.
  if("gui" IN_LIST T_LABELS)
    set_target_properties(${name} PROPERTIES
      CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/scripts/with-desktop.sh)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${T_LABELS}")
endfunction()

# dictella_fuzz(NAME SOURCES src... [LIBS lib...] [ENGINE]); its seed corpus is corpus/NAME
# beside the calling CMakeLists.txt.
function(dictella_fuzz name)
  cmake_parse_arguments(F "ENGINE" "" "SOURCES;LIBS" ${ARGN})
  if(NOT DICTELLA_FUZZ)
    return()
  endif()
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  if(F_ENGINE)
    target_compile_options(${name} PRIVATE ${DICTELLA_ENGINE_FLAGS})
  endif()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  file(WRITE ${CMAKE_BINARY_DIR}/fuzz/${name}.corpus "${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name}\n")
  add_dependencies(fuzz_all ${name})
endfunction()

# dictella_bench(NAME SOURCES src... [LIBS lib...] [ENGINE])
function(dictella_bench name)
  cmake_parse_arguments(B "ENGINE" "" "SOURCES;LIBS" ${ARGN})
  if(NOT DICTELLA_BENCH OR DICTELLA_FUZZ OR DICTELLA_SANITIZE)
    return()
  endif()
  find_package(benchmark REQUIRED)
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark)
  if(B_ENGINE)
    target_compile_options(${name} PRIVATE ${DICTELLA_ENGINE_FLAGS})
  endif()
endfunction()
