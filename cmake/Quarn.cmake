# Project-wide build helpers.
include_guard(GLOBAL)

set(QUARN_WARNINGS -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:${QUARN_WARNINGS}>")
# GCC 12 at -O3 (the Release build of make bench) warns of overlaps and
# bounds inside libstdc++'s inlined string and vector copies where there are
# none; the builds at -O2 keep both warnings.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options("$<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CONFIG:Release>>:-Wno-restrict;-Wno-array-bounds>")
endif()
if(QUARN_TEST_HOOKS)
  add_compile_definitions(QUARN_TEST_HOOKS=1)
endif()
add_compile_definitions(QUARN_XML_NS_HOST="${QUARN_XML_NS_HOST}" _GNU_SOURCE)

if(QUARN_LIBFUZZER)
  # Every library of the fuzz tree carries libFuzzer's coverage hooks, so the
  # fuzzer is guided by the code a target calls, not by the target alone.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

if(QUARN_SANITIZE OR RTSOCK_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  set(QUARN_SANITIZED ON)
  # ASan's shadow gap covers the database windows: programs that carry the
  # database library skip the window reservation in sanitized test runs.
  set(QUARN_SANITIZER_TEST_ENV QUARN_DB_NORESERVE=1)
else()
  set(QUARN_SANITIZED OFF)
  set(QUARN_SANITIZER_TEST_ENV)
endif()

# Hardened as Debian builds a daemon: position-independent executables, the
# strong stack protector, fortified C library calls (they need optimisation,
# and are left out under the sanitizers, whose interceptors they would pass
# by) and relocations made read-only after they are all bound at start.
include(CheckPIESupported)
check_pie_supported(LANGUAGES C CXX)
add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:-fstack-protector-strong>")
if(NOT QUARN_SANITIZED AND NOT QUARN_LIBFUZZER)
  add_compile_definitions("$<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>")
endif()
add_link_options(-Wl,-z,relro,-z,now)

set(QUARN_SWVERSION_GEN ${CMAKE_SOURCE_DIR}/tools/swversion/gen_sw_version.py)
set(QUARN_FUZZ_RUN ${CMAKE_SOURCE_DIR}/cmake/fuzz-run.py)
set(QUARN_GTEST_SUITES ${CMAKE_SOURCE_DIR}/cmake/gtest-suites.py)
find_package(Python3 REQUIRED COMPONENTS Interpreter)

# Add every immediate subfolder of the current folder that has a CMakeLists.txt.
macro(quarn_add_subdirs)
  file(GLOB _quarn_children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _quarn_children)
  foreach(_c ${_quarn_children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${_c} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_c}/CMakeLists.txt)
      add_subdirectory(${_c})
    endif()
  endforeach()
endmacro()

# quarn_library(NAME SOURCES ... [DEPS ...] [PRIVATE_DEPS ...] [INCLUDE dir])
# A static PIC library; its include/ folder (or INCLUDE) is public.
function(quarn_library name)
  cmake_parse_arguments(A "" "INCLUDE" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  if(A_INCLUDE)
    target_include_directories(${name} PUBLIC ${A_INCLUDE})
  elseif(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  else()
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  if(A_DEPS)
    target_link_libraries(${name} PUBLIC ${A_DEPS})
  endif()
  if(A_PRIVATE_DEPS)
    target_link_libraries(${name} PRIVATE ${A_PRIVATE_DEPS})
  endif()
endfunction()

# quarn_test(NAME SOURCES ... [DEPS ...] [LABELS ...] [ENV k=v ...] [TIMEOUT s]
#            [SHARDS Suite=N ...])
# A GoogleTest binary; each of its test suites becomes one CTest test
# (NAME.Suite) with the labels, so a table of cases runs in one process. A
# suite named in SHARDS runs as N tests (NAME.Suite.1ofN ...) of its cases.
# The production tree (QUARN_TEST_HOOKS off) builds and runs none of them.
function(quarn_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS;ENV;SHARDS" ${ARGN})
  if(NOT QUARN_TEST_HOOKS)
    add_executable(${name} EXCLUDE_FROM_ALL ${A_SOURCES})
    target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  set(_ctest ${CMAKE_CURRENT_BINARY_DIR}/${name}_tests.cmake)
  string(REPLACE ";" "," _labels "${A_LABELS}")
  string(REPLACE ";" "," _shards "${A_SHARDS}")
  string(REPLACE ";" "," _costs "${QUARN_LONG_TESTS}")
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${Python3_EXECUTABLE} ${QUARN_GTEST_SUITES}
            --exe $<TARGET_FILE:${name}> --name ${name} --out ${_ctest}
            --workdir ${CMAKE_CURRENT_BINARY_DIR} --timeout ${A_TIMEOUT} "--labels=${_labels}"
            "--shards=${_shards}" "--long=${_costs}"
            QUARN_SOURCE_DIR=${CMAKE_SOURCE_DIR} QUARN_BINARY_DIR=${CMAKE_BINARY_DIR}
            ${QUARN_SANITIZER_TEST_ENV} ${A_ENV}
    VERBATIM)
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake
    "if(EXISTS \"${_ctest}\")\n  include(\"${_ctest}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake)
endfunction()

# The longest entries of make test's parallel stage, with their usual
# seconds: where ctest has no timings yet (a fresh clone) they start first,
# longest first, so that none starts late and sets the stage's end.
set(QUARN_LONG_TESTS
  event_client_evlogd=9 webmand_hostile_Load_e2e=5 webmand_hostile_Heads_e2e=4
  webmand_e2e_browser=9 scriptrun_e2e=9 scriptrun_rpc_e2e.main=8 scriptrun_rpc_e2e.hostile=8
  scriptrun_python_e2e.main=8 mgmt_demos_e2e=7 zo_demo_e2e=4 webmand_session_e2e=6
  webmand_hardening_e2e.2of2=6 webmand_hardening_e2e.1of2=5 scriptrun_python_e2e.stops=6
  webmand_ssl_protocol_e2e.1of2=6 webmand_ssl_protocol_e2e.2of2=6 webmand_cgi_e2e.1of3=6
  webmand_cgi_e2e.2of3=6 webmand_cgi_e2e.3of3=5 webmand_e2e.7of7=6 webmand_e2e.6of7=5
  webmand_e2e.3of7=5 webmand_e2e.1of7=5 webmand_pages_e2e=6 scriptrun_modes_e2e=5
  scriptrun_rpc_test.Framing=4 kit_pipeline_test.kit_slow_readers=4
  kryptel_test.FailedOp/KeyRotation.1of4=3 kryptel_test.Kryptel.2of2=3
  scriptrun_rpc_test.Requests=2 kryptel_test.FailedOp/KeyRotation.2of4=2
  kryptel_test.FailedOp/KeyRotation.3of4=2 kryptel_test.FailedOp/KeyRotation.4of4=2
  kryptel_test.Kryptel.1of2=2 event_client_test.event_client_queue=2 fbuf_test.FbufLines=2
  dbm_test.DbmFixture=2)

# quarn_script_test(NAME COMMAND ... [LABELS ...] [ENV ...] [TIMEOUT s] [PRODUCTION])
# An end-to-end test run as a command (shell or Python), from the source folder.
# Only PRODUCTION tests are registered in the production tree, where they get
# the label "production" (make test-release).
function(quarn_script_test name)
  cmake_parse_arguments(A "PRODUCTION" "TIMEOUT;WORKING_DIRECTORY" "COMMAND;LABELS;ENV;DEPENDS" ${ARGN})
  if(NOT QUARN_TEST_HOOKS)
    if(NOT A_PRODUCTION)
      # Registered, never run: properties set on it later still apply.
      add_test(NAME ${name} COMMAND ${A_COMMAND})
      set_tests_properties(${name} PROPERTIES DISABLED TRUE)
      return()
    endif()
    list(APPEND A_LABELS production)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  if(NOT A_WORKING_DIRECTORY)
    set(A_WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  add_test(NAME ${name} COMMAND ${A_COMMAND} WORKING_DIRECTORY ${A_WORKING_DIRECTORY})
  set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT}
    ENVIRONMENT "QUARN_SOURCE_DIR=${CMAKE_SOURCE_DIR};QUARN_BINARY_DIR=${CMAKE_BINARY_DIR};B=${CMAKE_BINARY_DIR};${QUARN_SANITIZER_TEST_ENV};${A_ENV}")
  # Where ctest has no timings yet, before the fuzz drivers and the suites,
  # the longest of them first.
  set(_cost 20)
  foreach(_long ${QUARN_LONG_TESTS})
    if(_long MATCHES "^(.*)=([0-9]+)$" AND CMAKE_MATCH_1 STREQUAL name)
      math(EXPR _cost "20 + ${CMAKE_MATCH_2}")
    endif()
  endforeach()
  set_tests_properties(${name} PROPERTIES COST ${_cost})
  # A test that must run beside nothing else (a load timed against bounds):
  # make test runs it in a stage of its own after the rest, and a plain
  # ctest runs it alone too.
  if("alone" IN_LIST A_LABELS)
    set_tests_properties(${name} PROPERTIES RUN_SERIAL TRUE)
  endif()
endfunction()

# quarn_sw_version(TARGET COMPONENT name [SYMBOL sym] [ZEROED])
# Generates the 1860-byte version record and links it into TARGET under SYMBOL
# (default sw_version). With ZEROED a zero-filled sw_version is added as well.
function(quarn_sw_version target)
  cmake_parse_arguments(A "ZEROED" "COMPONENT;SYMBOL" "" ${ARGN})
  if(NOT A_SYMBOL)
    set(A_SYMBOL sw_version)
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_sw_version.c)
  set(zero_arg "")
  if(A_ZEROED)
    set(zero_arg --zeroed)
  endif()
  cmake_host_system_information(RESULT _host QUERY HOSTNAME)
  add_custom_command(OUTPUT ${out}
    COMMAND ${Python3_EXECUTABLE} ${QUARN_SWVERSION_GEN}
            --component ${A_COMPONENT} --symbol ${A_SYMBOL} ${zero_arg}
            --release ${QUARN_RELEASE} --build-type $<IF:$<CONFIG:Debug>,debug,production>
            --host ${_host} --path ${CMAKE_CURRENT_BINARY_DIR} --out ${out}
    DEPENDS ${QUARN_SWVERSION_GEN}
    COMMENT "Version record of ${target}")
  target_sources(${target} PRIVATE ${out})
endfunction()

# quarn_fuzz_target(NAME SOURCES ... DEPS ... [SECONDS n] [CORPUS seed files]
#                   [MIN_EDGES n] [MAX_LEN n])
# A fuzz target defining LLVMFuzzerTestOneInput. With QUARN_LIBFUZZER (clang) it
# links libFuzzer; otherwise it links a bounded random driver and runs as a test.
# The files of the folder corpus/NAME beside the CMakeLists.txt are seeds too.
# libFuzzer only replays files named on its command line, so the seeds are
# copied into a corpus folder of the build tree for it; its run reports the
# edges its seeds reach and the edges covered and, with MIN_EDGES, fails below
# that many (the floor: at least what the seeds reach). MAX_LEN is the longest
# input tried (-max_len): the bound of the reader the target drives, so that
# inputs reach past it (4096, libFuzzer's usual, when not given).
function(quarn_fuzz_target name)
  cmake_parse_arguments(A "" "SECONDS;MIN_EDGES;MAX_LEN" "SOURCES;DEPS;LABELS;CORPUS" ${ARGN})
  if(NOT A_SECONDS)
    set(A_SECONDS 10)
  endif()
  if(NOT A_MIN_EDGES)
    set(A_MIN_EDGES 0)
  endif()
  if(NOT A_MAX_LEN)
    set(A_MAX_LEN 4096)
  endif()
  if(NOT QUARN_TEST_HOOKS)
    add_executable(${name} EXCLUDE_FROM_ALL ${A_SOURCES})
    target_link_libraries(${name} PRIVATE ${A_DEPS} quarn_fuzz_driver)
    return()
  endif()
  file(GLOB _kept ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name}/*)
  list(APPEND A_CORPUS ${_kept})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  if(QUARN_LIBFUZZER)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set(_corpus ${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus)
    file(REMOVE_RECURSE ${_corpus})
    file(MAKE_DIRECTORY ${_corpus})
    if(A_CORPUS)
      file(COPY ${A_CORPUS} DESTINATION ${_corpus})
    endif()
    add_test(NAME ${name}
      COMMAND ${Python3_EXECUTABLE} ${QUARN_FUZZ_RUN} --min-edges ${A_MIN_EDGES} --
              $<TARGET_FILE:${name}> -max_total_time=${A_SECONDS} -max_len=${A_MAX_LEN}
              -rss_limit_mb=2048 ${_corpus})
    # Where ctest has no timings yet (a fresh tree), the longest first.
    set_tests_properties(${name} PROPERTIES COST ${A_SECONDS})
  else()
    # In make test a regression check: the seeds, then a fixed series of
    # their mutations (the same every run), SECONDS at most; make fuzz
    # explores.
    target_link_libraries(${name} PRIVATE quarn_fuzz_driver)
    add_test(NAME ${name} COMMAND ${name} --seconds ${A_SECONDS} --runs 2000 --max-len ${A_MAX_LEN}
      ${A_CORPUS})
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "fuzz;${A_LABELS}" TIMEOUT 600
    ENVIRONMENT "${QUARN_SANITIZER_TEST_ENV}")
  if(TARGET fuzz_all)
    add_dependencies(fuzz_all ${name})
  endif()
endfunction()
