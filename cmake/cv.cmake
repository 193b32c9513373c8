# Helpers shared by every area of the build.

# cv_test(<name> SOURCES ... LIBS ... [LABELS ...] [TOGETHER <pattern>])
# One GoogleTest binary per area, registered test by test with CTest. The tests matching the
# GoogleTest pattern TOGETHER run instead as one CTest test in one process, for tests that share
# something costly to start (a database server).
function(cv_test name)
  cmake_parse_arguments(T "" "TOGETHER" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/common)
  set(_filter "")
  # A bound for a hung test. The thread sanitizer makes every process, the
  # shell and engine that a test starts included, several times slower.
  set(_timeout 300)
  if(CV_TSAN)
    set(_timeout 900)
  endif()
  if(T_TOGETHER)
    set(_filter TEST_FILTER "-${T_TOGETHER}")
    add_test(NAME ${name}.together COMMAND ${name} --gtest_filter=${T_TOGETHER})
    math(EXPR _together_timeout "${_timeout} * 2")
    set_tests_properties(${name}.together PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${_together_timeout})
  endif()
  # Tables register under their case names only; the default would append
  # the parameter's raw bytes, which change from build to build.
  gtest_discover_tests(${name} NO_PRETTY_VALUES
    DISCOVERY_TIMEOUT 60
    ${_filter}
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${_timeout})
endfunction()

# cv_require(<what> <target>...): stops the configuration when a target that
# <what> needs is not defined (its area left out of CV_AREAS, or its folder
# gone), instead of building less than asked without a word.
function(cv_require what)
  foreach(t IN LISTS ARGN)
    if(NOT TARGET ${t})
      message(FATAL_ERROR "${what} needs the target ${t}, which this configuration does not define "
                          "(CV_AREAS: ${CV_AREAS})")
    endif()
  endforeach()
endfunction()

# cv_area_subdirectories(): adds every subfolder of the current folder that
# has a CMakeLists.txt and whose name is an area being built.
function(cv_area_subdirectories)
  file(GLOB _areas LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _areas)
  foreach(a IN LISTS _areas)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${a} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${a}/CMakeLists.txt)
      if(CV_AREAS STREQUAL "all" OR a IN_LIST CV_AREAS)
        add_subdirectory(${a})
      endif()
    endif()
  endforeach()
endfunction()
