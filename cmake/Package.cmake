# zorel_package(<name> [VECTORIZE] [DEPS <targets>...] [TEST_DEPS <targets>...]
#               [SANITIZE_TESTS <globs under tests/>...])
#
# One static library per package from <name>/src/*.cpp with public headers in
# <name>/include, and one GoogleTest binary from <name>/tests/*.cpp registered
# with ctest. Sources whose file name ends in _avx2.cpp or _avx512.cpp are
# compiled with the matching instruction-set flags; everything else stays
# portable and the caller picks the fast path at run time.
#
# VECTORIZE is for packages whose kernels are plain loops over spans of any
# length that may overlap: at -O2 GCC vectorizes only loops it can cover
# without a remainder or an overlap test, which leaves almost all such loops
# scalar.
#
# With ZOREL_SANITIZE=ON, a package that names SANITIZE_TESTS builds its test
# binary from those files only: the sanitizer pass is for code that reads
# outside data or computes positions from it, and building every arithmetic
# test a second time would cost more than it finds.
set(ZOREL_AVX2_FLAGS -mavx2 -mfma -mf16c)
set(ZOREL_AVX512_FLAGS -mavx512f -mavx512bw -mavx512vl -mavx512dq -mfma -mf16c)

function(zorel_simd_flags)
  foreach(src IN LISTS ARGN)
    if(src MATCHES "_avx2\\.cpp$")
      set_source_files_properties(${src} PROPERTIES COMPILE_OPTIONS "${ZOREL_AVX2_FLAGS}")
    elseif(src MATCHES "_avx512\\.cpp$")
      set_source_files_properties(${src} PROPERTIES COMPILE_OPTIONS "${ZOREL_AVX512_FLAGS}")
    endif()
  endforeach()
endfunction()

# Under the sanitizers an instrumented test binary costs about half a
# CPU-second to start, so a process per test would spend more on start-ups
# than on the tests. There the binary runs as one process per processor, each
# running its share of the tests (GoogleTest's own sharding).
function(zorel_sharded_tests target)
  cmake_host_system_information(RESULT shards QUERY NUMBER_OF_LOGICAL_CORES)
  math(EXPR last "${shards} - 1")
  foreach(i RANGE ${last})
    add_test(NAME ${target}/shard${i} COMMAND ${target} --gtest_brief=1)
    set_tests_properties(${target}/shard${i} PROPERTIES TIMEOUT 1800 ENVIRONMENT
      "ZOREL_SOURCE_DIR=${CMAKE_SOURCE_DIR};GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${i}")
  endforeach()
endfunction()

function(zorel_package name)
  cmake_parse_arguments(PKG "VECTORIZE" "" "DEPS;TEST_DEPS;SANITIZE_TESTS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  zorel_simd_flags(${srcs})
  add_library(${name} STATIC ${srcs})
  if(PKG_VECTORIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${name} PRIVATE -fvect-cost-model=dynamic)
  endif()
  target_include_directories(${name}
    PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${PKG_DEPS} Threads::Threads)

  if(ZOREL_BUILD_TESTS AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
    if(ZOREL_SANITIZE AND PKG_SANITIZE_TESTS)
      list(TRANSFORM PKG_SANITIZE_TESTS PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/tests/)
      file(GLOB tests CONFIGURE_DEPENDS ${PKG_SANITIZE_TESTS})
    endif()
    if(tests)
      zorel_simd_flags(${tests})
      add_executable(${name}_tests ${tests})
      target_include_directories(${name}_tests PRIVATE
        ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/tests)
      target_link_libraries(${name}_tests PRIVATE ${name} ${PKG_TEST_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
      # Every test gets a time limit so a lost wake-up or a deadlock fails
      # instead of hanging the run. Tests that read committed files (fuzz
      # seeds, golden outputs) find the tree through ZOREL_SOURCE_DIR.
      if(ZOREL_SANITIZE)
        zorel_sharded_tests(${name}_tests)
      else()
        gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60
          PROPERTIES TIMEOUT 120 ENVIRONMENT "ZOREL_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
      endif()
    endif()
  endif()
endfunction()
