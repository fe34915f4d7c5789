# One static library per folder of zarvelo/: every .cpp of the folder but the
# tests (*_test.cpp), the programs' entry points (main.cpp, *_main.cpp) and
# loadable modules (*_modulo.cpp), which the folder builds on their own. The
# tests of a folder build into one executable, each test registered with ctest
# on its own.
include(GoogleTest)

# The libraries of the folders that `nome` may use, from its row of
# ZARVELO_GRAFO (zarvelo/CMakeLists.txt): `lib` gets the part before "|",
# `teste` the part after it. Folders of headers only (data, fuzz) link nothing.
function(zarvelo_usos nome lib teste)
  set(achou OFF)
  foreach(linha IN LISTS ZARVELO_GRAFO)
    if(linha MATCHES "^${nome}:([^|]*)(\\|(.*))?$")
      set(achou ON)
      separate_arguments(usos UNIX_COMMAND "${CMAKE_MATCH_1}")
      separate_arguments(usosDosTestes UNIX_COMMAND "${CMAKE_MATCH_3}")
    endif()
  endforeach()
  if(NOT achou)
    message(FATAL_ERROR "zarvelo/${nome}/ has no row in ZARVELO_GRAFO (zarvelo/CMakeLists.txt)")
  endif()
  foreach(parte usos usosDosTestes)
    set(${parte}_libs)
    foreach(p IN LISTS ${parte})
      if(EXISTS ${PROJECT_SOURCE_DIR}/zarvelo/${p}/CMakeLists.txt)
        list(APPEND ${parte}_libs zarvelo_${p})
      endif()
    endforeach()
  endforeach()
  set(${lib} ${usos_libs} PARENT_SCOPE)
  set(${teste} ${usosDosTestes_libs} PARENT_SCOPE)
endfunction()

# Precompiled headers: the third-party headers that cost the most to parse
# (nlohmann's json.hpp about 1.9 s, cpp-httplib 1.6 s, gtest and gmock 1.8 s,
# fmt 0.7 s) are parsed once per build instead of once per file. g++ takes a
# .gch only from a compile with the same -O level and the same macros (a macro
# the headers never look at does not count), so there are two: the program's
# (-O2, built by zarvelo_core, reused by every folder's library, the programs
# and the benchmarks) and the tests' (-Og, built by zarvelo_testing, reused by
# every test executable and the fakes). One per target would cost more than it
# saves. A file that includes none of them still loads the .gch (about 0.8 s
# for the program's, 1.1 s for the tests'), which is why Boost.Beast, used by
# two fakes only, and GStreamer stay out. -Winvalid-pch with -Werror turns a
# .gch that g++ would silently skip into a failed build. With a .gch, g++ 12
# also reports some of std::string's inlined code in a file as out of bounds
# (-Warray-bounds, -Wstringop-overflow), false reports that it keeps quiet
# without one: such a file goes without it (SKIP_PRECOMPILE_HEADERS, beside the
# file's folder's library, with the warning it gave). -DZARVELO_PCH=OFF builds
# without any.
option(ZARVELO_PCH "Precompiled headers for the heavy third-party headers" ON)
set(ZARVELO_PCH_STD
    <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstdlib> <expected> <filesystem> <fstream>
    <functional> <map> <memory> <mutex> <optional> <set> <span> <string> <string_view> <thread> <vector>)
set(ZARVELO_PCH_DO_PROGRAMA ${ZARVELO_PCH_STD} <fmt/format.h> <nlohmann/json.hpp> <httplib.h>)
set(ZARVELO_PCH_DOS_TESTES ${ZARVELO_PCH_DO_PROGRAMA} <gtest/gtest.h> <gmock/gmock.h>)

# `alvo` compiles with the .gch that `dono` builds from the headers named after it.
function(zarvelo_pch alvo dono)
  if(NOT ZARVELO_PCH)
    return()
  endif()
  if(alvo STREQUAL dono)
    target_precompile_headers(${alvo} PRIVATE ${ARGN})
  else()
    # The reuse needs the owner to exist, and the tests' owner is made after
    # the folders' tests: the reuses are set once the top folder is done.
    set_property(GLOBAL APPEND PROPERTY ZARVELO_PCH_REUSOS "${alvo}:${dono}")
  endif()
endfunction()

function(zarvelo_pch_reusos)
  get_property(reusos GLOBAL PROPERTY ZARVELO_PCH_REUSOS)
  foreach(par ${reusos})
    string(REPLACE ":" ";" par ${par})
    list(GET par 0 alvo)
    list(GET par 1 dono)
    target_precompile_headers(${alvo} REUSE_FROM ${dono})
  endforeach()
endfunction()
cmake_language(DEFER CALL zarvelo_pch_reusos)

# What the tests' own code (and the fakes of testing/) is compiled with: -Og,
# where the program's code, in the folders' libraries, keeps the build's level
# (-O2). A test file is set-up and checks, and -O2 costs it about half as much
# again as -Og for no speed the tests need. g++ 12 below -O2 takes values in
# std::optional for uninitialised where it cannot follow them, so that warning
# is left to the program's own build.
set(ZARVELO_OTIMIZACAO_DOS_TESTES -Og CACHE STRING "Optimisation of the tests' own code in RelWithDebInfo and Release")
function(zarvelo_teste alvo)
  target_compile_options(${alvo} PRIVATE
                         "$<$<CONFIG:RelWithDebInfo,Release>:${ZARVELO_OTIMIZACAO_DOS_TESTES};-Wno-maybe-uninitialized>")
  zarvelo_pch(${alvo} zarvelo_testing ${ZARVELO_PCH_DOS_TESTES})
endfunction()

# Batches: each target's sources compiled a few at a time, each batch one
# translation unit of `#include "zarvelo/..."` lines, so that the headers every
# file shares (the C++ library, JSON, gtest, the folder's own) are read and
# their templates and inline functions compiled once a batch instead of once a
# file. The batch files name the sources relative to the tree, so that they are
# the same bytes in every checkout and the compiler cache serves a clean clone.
# A change to one source recompiles its batch; ZARVELO_LOTES=OFF compiles file
# by file. Sources with options of their own (a precompiled header left out
# among them), and those in ZARVELO_SOZINHOS, are compiled alone.
option(ZARVELO_LOTES "Compile each target's sources in batches" ON)
set(ZARVELO_LOTE 8 CACHE STRING "Sources per batch")
# Compiled alone, each for its reason:
set(ZARVELO_SOZINHOS
    # defines GST_USE_UNSTABLE_API before GStreamer's headers
    zarvelo/cameras/rtc_gst.cpp
    # file-local names that another source of the folder also gives its own
    zarvelo/core/servidor.cpp # Fluxo
    zarvelo/core/tls.cpp # Ctx
    zarvelo/core/tls_test.cpp # Relogio
    zarvelo/cameras/rtsp.cpp # numero
    zarvelo/cameras/tapo_fala.cpp # Resposta, corpoMaximo, limiteDaConexao
    zarvelo/scale/escuta.cpp # ENQ
    zarvelo/scale/escuta_test.cpp # toledo9600
    zarvelo/scale/portas_nomes.cpp # contem
    zarvelo/scale/usb.cpp # digito
    zarvelo/scale/usb_linux.cpp # primeiraLinha
    testing/tapo_falsa.cpp # md5
    zarvelo/farm/vigia_test.cpp # leitura, t0
    zarvelo/network/detalhes.cpp # limiteDaBusca
    zarvelo/portal/ponte.cpp # estado
    zarvelo/printers/bambu_retorno.cpp # esperaPelaPorta
)
# The batches are made at the end of the target's folder, once its sources'
# own properties are set.
function(zarvelo_em_lotes_no_fim alvo)
  cmake_language(EVAL CODE "cmake_language(DEFER CALL zarvelo_em_lotes [[${alvo}]])")
endfunction()
function(zarvelo_em_lotes alvo)
  if(NOT ZARVELO_LOTES)
    return()
  endif()
  get_target_property(fontes ${alvo} SOURCES)
  get_target_property(pastaDasFontes ${alvo} SOURCE_DIR)
  set(juntas)
  foreach(f IN LISTS fontes)
    cmake_path(ABSOLUTE_PATH f BASE_DIRECTORY ${pastaDasFontes})
    if(NOT f MATCHES "\\.cpp$")
      continue()
    endif()
    file(RELATIVE_PATH relativo ${PROJECT_SOURCE_DIR} ${f})
    if(relativo MATCHES "^\\.\\." OR relativo IN_LIST ZARVELO_SOZINHOS)
      continue()
    endif()
    get_source_file_property(definicoes ${f} DIRECTORY ${pastaDasFontes} COMPILE_DEFINITIONS)
    get_source_file_property(opcoes ${f} DIRECTORY ${pastaDasFontes} COMPILE_OPTIONS)
    get_source_file_property(semPch ${f} DIRECTORY ${pastaDasFontes} SKIP_PRECOMPILE_HEADERS)
    if(definicoes OR opcoes OR semPch)
      continue()
    endif()
    list(APPEND juntas ${relativo})
  endforeach()
  list(LENGTH juntas n)
  if(n LESS 2)
    return()
  endif()
  list(SORT juntas)
  list(GET juntas -1 ultimo)
  set(i 0)
  set(lote 0)
  set(conteudo "")
  foreach(relativo IN LISTS juntas)
    string(APPEND conteudo "#include \"${relativo}\"\n")
    set_source_files_properties(${PROJECT_SOURCE_DIR}/${relativo} DIRECTORY ${pastaDasFontes} PROPERTIES
                                HEADER_FILE_ONLY ON)
    math(EXPR i "${i} + 1")
    if(i EQUAL ZARVELO_LOTE OR relativo STREQUAL ultimo)
      set(arquivo ${CMAKE_CURRENT_BINARY_DIR}/lotes/${alvo}_${lote}.cpp)
      file(GENERATE OUTPUT ${arquivo} CONTENT "${conteudo}")
      # A class of one source that holds a type of that source's anonymous
      # namespace is the usual thing in the source's own unit; g++ warns about
      # it only because the source is not the unit's main file.
      set_source_files_properties(${arquivo} PROPERTIES COMPILE_OPTIONS -Wno-subobject-linkage)
      target_sources(${alvo} PRIVATE ${arquivo})
      math(EXPR lote "${lote} + 1")
      set(i 0)
      set(conteudo "")
    endif()
  endforeach()
endfunction()

# LIBS and TEST_LIBS name what is not a folder of the program (system
# libraries); the folders come from the folder's row of the graph.
function(zarvelo_pasta nome)
  cmake_parse_arguments(ARG "" "" "LIBS;TEST_LIBS;SO_A_PARTE" ${ARGN})
  zarvelo_usos(${nome} pastas pastasDosTestes)
  file(GLOB fontes CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB testes CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  file(GLOB aParte CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_main.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*_modulo.cpp)
  list(REMOVE_ITEM fontes ${testes} ${aParte} ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
  add_library(zarvelo_${nome} STATIC ${fontes})
  target_include_directories(zarvelo_${nome} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(zarvelo_${nome} PUBLIC ${pastas} ${ARG_LIBS})
  zarvelo_pch(zarvelo_${nome} zarvelo_core ${ZARVELO_PCH_DO_PROGRAMA})
  zarvelo_em_lotes_no_fim(zarvelo_${nome})
  if(testes)
    add_executable(${nome}_test ${testes})
    target_link_libraries(${nome}_test PRIVATE zarvelo_${nome} zarvelo_testing ${pastasDosTestes} ${ARG_TEST_LIBS}
                          GTest::gmock GTest::gtest_main)
    zarvelo_teste(${nome}_test)
    zarvelo_em_lotes_no_fim(${nome}_test)
    # Labelled with the folder: `ctest -L '^store$'` runs one folder's tests.
    # A sanitizer build lists its tests slowly on a loaded machine. The cases
    # named Bancada* run only inside the network bed, which registers them itself;
    # SO_A_PARTE names other cases that only a test of the folder's own runs.
    set(fora "-Bancada*.*")
    foreach(caso ${ARG_SO_A_PARTE})
      string(APPEND fora ":${caso}")
    endforeach()
    gtest_discover_tests(${nome}_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_FILTER "${fora}"
                         PROPERTIES ENVIRONMENT "ZARVELO_FONTES=${PROJECT_SOURCE_DIR}" LABELS ${nome})
  endif()
endfunction()
