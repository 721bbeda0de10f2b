# velmora_part(<target> LIBS ... TEST_LIBS ...)
#
# One part of the tree: a library from src/**/*.cpp with its public headers in include/,
# and one test executable per tests/*_test.cpp, each linked with the files in tests/support/.
# Our own targets named in LIBS that do not exist (yet) are left out, so that parts can be
# built while the ones they will use are still being written.
function(velmora_existing_targets out)
  set(kept)
  foreach(lib ${ARGN})
    if(lib MATCHES "^(platform_|flasher_|rockchip_|velmora_)" AND NOT TARGET ${lib})
      continue()
    endif()
    list(APPEND kept ${lib})
  endforeach()
  set(${out} ${kept} PARENT_SCOPE)
endfunction()

function(velmora_part name)
  cmake_parse_arguments(P "" "" "LIBS;TEST_LIBS" ${ARGN})
  velmora_existing_targets(P_LIBS ${P_LIBS})
  velmora_existing_targets(P_TEST_LIBS ${P_TEST_LIBS})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                       PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${P_LIBS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${P_LIBS})
  endif()

  if(NOT VELMORA_BUILD_TESTS)
    return()
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  file(GLOB support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/*.cpp)
  foreach(test ${tests})
    get_filename_component(stem ${test} NAME_WE)
    velmora_test(${name}_${stem} SOURCES ${test} ${support} LIBS ${name} ${P_TEST_LIBS})
    target_include_directories(${name}_${stem} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests
                                                       ${CMAKE_CURRENT_SOURCE_DIR}/src)
  endforeach()
endfunction()
