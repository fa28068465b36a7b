# kavro_library(<folder> [DEPS <targets>...] [SOURCES_FROM <subfolders>...])
# One static library per source folder, named kavro_<folder>, built from every
# .cpp file in the folder (and the listed subfolders).
function(kavro_library folder)
  cmake_parse_arguments(ARG "" "" "DEPS;SOURCES_FROM" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(sub ${ARG_SOURCES_FROM})
    file(GLOB more CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${sub}/*.cpp)
    list(APPEND sources ${more})
  endforeach()
  set(target kavro_${folder})
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
endfunction()

# kavro_test(<name> LABELS <labels> LIBS <targets> [SOURCES <files>] [TIMEOUT s] [PROCESSORS n] [WHOLE])
# One GoogleTest executable; its tests are listed at test time so a build does
# not run them. PROCESSORS: the cores one of its tests keeps busy (ctest -j
# counts them), for tests that run whole processes. WHOLE: the executable is one
# CTest test, so that its tests share what it starts once (a desktop that takes
# seconds to come up); TIMEOUT is then the whole run's.
function(kavro_test name)
  cmake_parse_arguments(ARG "WHOLE" "TIMEOUT;PROCESSORS" "LABELS;LIBS;SOURCES" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  if(NOT ARG_PROCESSORS)
    set(ARG_PROCESSORS 1)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} kavro_test_support GTest::gtest GTest::gmock)
  target_precompile_headers(${name} REUSE_FROM kavro_test_support)
  if(ARG_WHOLE)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT} PROCESSORS ${ARG_PROCESSORS})
    return()
  endif()
  # Listing starts a sanitized executable, which takes many seconds on a busy machine.
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT} PROCESSORS ${ARG_PROCESSORS})
endfunction()
