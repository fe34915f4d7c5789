# One static library per folder of zarvelo/: every .cpp of the folder but the
# tests (*_test.cpp), the programs' entry points (main.cpp, *_main.cpp) and
# loadable modules (*_modulo.cpp), which the folder builds on their own. The
# tests of a folder build into one executable, each test registered with ctest
# on its own.
include(GoogleTest)

function(zarvelo_pasta nome)
  cmake_parse_arguments(ARG "" "" "LIBS;TEST_LIBS" ${ARGN})
  file(GLOB fontes CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB testes CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  file(GLOB aParte CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_main.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*_modulo.cpp)
  list(REMOVE_ITEM fontes ${testes} ${aParte} ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
  add_library(zarvelo_${nome} STATIC ${fontes})
  target_include_directories(zarvelo_${nome} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(zarvelo_${nome} PUBLIC ${ARG_LIBS})
  if(testes)
    add_executable(${nome}_test ${testes})
    target_link_libraries(${nome}_test PRIVATE zarvelo_${nome} zarvelo_testing ${ARG_TEST_LIBS}
                          GTest::gmock GTest::gtest_main)
    # Labelled with the folder: `ctest -L '^store$'` runs one folder's tests.
    # A sanitizer build lists its tests slowly on a loaded machine.
    gtest_discover_tests(${nome}_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES ENVIRONMENT "ZARVELO_FONTES=${PROJECT_SOURCE_DIR}" LABELS ${nome})
  endif()
endfunction()
