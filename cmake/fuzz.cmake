# libFuzzer drivers, built with clang beside the g++ build (the one compiler
# that carries libFuzzer here) where clang has its fuzzer runtime.
#
#   zarvelo_fuzz(<nome> FONTES <files under zarvelo/> [BIBLIOTECAS <-l names>] [SEMENTES <folder>]
#                [OPCOES <compile options, such as a library's include folders>])
#
# builds zarvelo/<folder>/fuzz/<nome>_fuzz.cpp with the listed sources under
# ASan and UBSan (UBSan does not recover), and registers the ctest test
# fuzz_<nome>, label `fuzz`, that fuzzes for a few seconds from the seeds
# (default: fuzz/<nome>/ beside the driver) into a corpus in the build folder.
# scripts/fuzz runs the same commands for longer.
#
# Each source is compiled on its own (through ccache when present) with
# function sections, and the link drops what the driver never reaches
# (start-stop-gc, or the coverage tables would keep every function alive), so
# a driver lists only the files its parser really calls. clang 14 cannot read
# libstdc++ 12's <expected>: zarvelo/fuzz/std stands in for it.

set(ZARVELO_FUZZ_SEGUNDOS 5 CACHE STRING "seconds each fuzz driver runs under ctest")

find_program(ZARVELO_CLANGXX NAMES clang++ clang++-14)
if(ZARVELO_CLANGXX)
  set(prova ${CMAKE_BINARY_DIR}/prova_fuzz.cpp)
  file(WRITE ${prova} "#include <cstdint>\n#include <cstddef>\nextern \"C\" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }\n")
  execute_process(COMMAND ${ZARVELO_CLANGXX} -fsanitize=fuzzer,address ${prova} -o ${CMAKE_BINARY_DIR}/prova_fuzz
                  RESULT_VARIABLE clang_fuzz OUTPUT_QUIET ERROR_QUIET)
endif()
if(ZARVELO_CLANGXX AND clang_fuzz EQUAL 0)
  set(ZARVELO_COM_FUZZ ON)
else()
  set(ZARVELO_COM_FUZZ OFF)
  message(STATUS "clang++ with libFuzzer not found: the fuzz drivers are left out")
endif()

# -O0: libFuzzer's own guide builds targets at -O1, for the speed of each run;
# here a driver fuzzes for a few seconds and the corpora are replayed once, so
# the compile dominates, and clang with ASan compiles them all at -O0 in about
# two thirds of the CPU time of -O1 (the record layer's heaviest files in half).
# Unoptimised code also keeps its branches as edges of the coverage map that
# the optimiser would merge, so the fuzzer tells more paths apart.
# A build folder kept for long runs of scripts/fuzz can be configured with
# -DZARVELO_FUZZ_OTIMIZACAO=-O1 for more executions a second.
set(ZARVELO_FUZZ_OTIMIZACAO -O0 CACHE STRING "Optimisation of the fuzz drivers and the sources they list")
set(ZARVELO_FUZZ_FLAGS
    -std=c++2b -gline-tables-only ${ZARVELO_FUZZ_OTIMIZACAO} -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
    -ffunction-sections -fdata-sections -pthread -DCPPHTTPLIB_OPENSSL_SUPPORT -DCPPHTTPLIB_ZLIB_SUPPORT
    -I${PROJECT_SOURCE_DIR}/zarvelo/fuzz/std -I${PROJECT_SOURCE_DIR} -I${PROJECT_BINARY_DIR}/gerado)

# Many drivers share sources (core/texto.cpp goes into twenty of them): each
# source is compiled once for all of them, with the options it is listed with.
# The rules are made at the end of the top folder, where every driver's list is
# known; each driver's folder in the build tree stays where it was.
function(zarvelo_fuzz nome)
  if(NOT ZARVELO_COM_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "SEMENTES" "FONTES;BIBLIOTECAS;OPCOES" ${ARGN})
  set(fontes ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${nome}_fuzz.cpp)
  foreach(f ${ARG_FONTES})
    list(APPEND fontes ${PROJECT_SOURCE_DIR}/zarvelo/${f})
  endforeach()
  if(NOT ARG_SEMENTES)
    set(ARG_SEMENTES fuzz/${nome})
  endif()
  set_property(GLOBAL APPEND PROPERTY ZARVELO_FUZZ_ALVOS ${nome})
  set_property(GLOBAL PROPERTY ZARVELO_FUZZ_${nome}_FONTES ${fontes})
  set_property(GLOBAL PROPERTY ZARVELO_FUZZ_${nome}_BIBLIOTECAS ${ARG_BIBLIOTECAS})
  set_property(GLOBAL PROPERTY ZARVELO_FUZZ_${nome}_OPCOES ${ARG_OPCOES})
  set_property(GLOBAL PROPERTY ZARVELO_FUZZ_${nome}_SEMENTES ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_SEMENTES})
  set_property(GLOBAL PROPERTY ZARVELO_FUZZ_${nome}_DIR ${CMAKE_CURRENT_BINARY_DIR})
  get_property(marcado GLOBAL PROPERTY ZARVELO_FUZZ_REGRAS_MARCADAS)
  if(NOT marcado)
    set_property(GLOBAL PROPERTY ZARVELO_FUZZ_REGRAS_MARCADAS ON)
    cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL zarvelo_fuzz_regras)
  endif()
endfunction()

function(zarvelo_fuzz_regras)
  get_property(alvos GLOBAL PROPERTY ZARVELO_FUZZ_ALVOS)
  set(feitos)
  set(ligador)
  if(ZARVELO_LLD)
    set(ligador -fuse-ld=lld)
  endif()
  foreach(nome ${alvos})
    get_property(fontes GLOBAL PROPERTY ZARVELO_FUZZ_${nome}_FONTES)
    get_property(bibliotecasListadas GLOBAL PROPERTY ZARVELO_FUZZ_${nome}_BIBLIOTECAS)
    get_property(opcoes GLOBAL PROPERTY ZARVELO_FUZZ_${nome}_OPCOES)
    get_property(sementes GLOBAL PROPERTY ZARVELO_FUZZ_${nome}_SEMENTES)
    get_property(pasta GLOBAL PROPERTY ZARVELO_FUZZ_${nome}_DIR)
    set(dir ${pasta}/fuzz_${nome})
    # The same source with other options is another object.
    string(MD5 chaveDasOpcoes "${opcoes}")
    string(SUBSTRING ${chaveDasOpcoes} 0 8 chaveDasOpcoes)
    set(objetos)
    foreach(fonte ${fontes})
      file(RELATIVE_PATH f ${PROJECT_SOURCE_DIR}/zarvelo ${fonte})
      string(REPLACE "/" "_" o ${f})
      set(o ${PROJECT_BINARY_DIR}/fuzz_objetos/${chaveDasOpcoes}/${o}.o)
      if(NOT o IN_LIST feitos)
        list(APPEND feitos ${o})
        add_custom_command(
          OUTPUT ${o}
          COMMAND ${CCACHE} ${ZARVELO_CLANGXX} ${ZARVELO_FUZZ_FLAGS} ${opcoes} -MD -MF ${o}.d -c ${fonte} -o ${o}
          DEPENDS ${fonte}
          DEPFILE ${o}.d
          COMMENT "fuzz: ${f}")
      endif()
      list(APPEND objetos ${o})
    endforeach()
    set(bibliotecas)
    foreach(b ${bibliotecasListadas})
      list(APPEND bibliotecas -l${b})
    endforeach()
    set(exe ${dir}/${nome}_fuzz)
    add_custom_command(
      OUTPUT ${exe}
      COMMAND ${ZARVELO_CLANGXX} -fsanitize=fuzzer,address,undefined -pthread ${ligador} -Wl,--gc-sections -Wl,-z,start-stop-gc
              ${objetos}
              ${bibliotecas} -o ${exe}
      DEPENDS ${objetos}
      COMMENT "fuzz ${nome}: link")
    add_custom_target(fuzz_${nome} ALL DEPENDS ${exe})
    file(MAKE_DIRECTORY ${dir}/corpus)
    add_test(NAME fuzz_${nome}
             COMMAND ${exe} -max_total_time=${ZARVELO_FUZZ_SEGUNDOS} -timeout=5 -rss_limit_mb=2048
                     -print_final_stats=1 -artifact_prefix=${dir}/ ${dir}/corpus ${sementes}
             WORKING_DIRECTORY ${pasta})
    set_tests_properties(fuzz_${nome} PROPERTIES LABELS fuzz TIMEOUT 120)
  endforeach()
endfunction()
