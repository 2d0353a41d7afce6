# trv_add_test(NAME name SOURCES ... LIBS ... [LABELS ...] [TIMEOUT s] [TZ_MATRIX])
# One CTest entry per test binary; on Windows it runs under Wine through the
# cross-compiling emulator. TZ_MATRIX registers the binary twice, under
# TZ=Europe/Warsaw (a zone with daylight saving) and under TZ=UTC.
function(trv_add_test)
  cmake_parse_arguments(T "TZ_MATRIX" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR})
  # The tests' own sources (large bodies made by the test macros) are compiled
  # at -O1, which takes a third less time than -O2 or -O3; the code under test
  # keeps the build's optimisation.
  if(NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
    target_compile_options(${T_NAME} PRIVATE -O1)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  set(zones "Europe/Warsaw")
  if(T_TZ_MATRIX)
    list(APPEND zones "UTC")
  endif()
  foreach(zone IN LISTS zones)
    set(test_name ${T_NAME})
    if(zone STREQUAL "UTC")
      set(test_name ${T_NAME}_utc)
    endif()
    add_test(NAME ${test_name} COMMAND ${T_NAME} --gtest_color=no)
    set_tests_properties(${test_name} PROPERTIES ENVIRONMENT "TZ=${zone}" TIMEOUT ${T_TIMEOUT})
    if(T_LABELS)
      set_tests_properties(${test_name} PROPERTIES LABELS "${T_LABELS}")
    endif()
  endforeach()
endfunction()
