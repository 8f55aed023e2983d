# qparse is built at $B/tools/qparse. This file is included from
# lib/platform/ifname (after every library it uses), not added as a
# subfolder, so that no build folder takes that path.
add_executable(qparse ${CMAKE_SOURCE_DIR}/tools/qparse/qparse.cc)
target_link_libraries(qparse PRIVATE quarn_addr quarn_unrd quarn_xmlesc)
if(TARGET quarn_ifname)
  target_link_libraries(qparse PRIVATE quarn_ifname quarn_compat_sysctl)
  target_compile_definitions(qparse PRIVATE QPARSE_HAVE_IF)
endif()
# libkryptel calls the host's unrd_* functions back.
set_target_properties(qparse PROPERTIES ENABLE_EXPORTS ON
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)
add_dependencies(qparse kryptel_fake_full kryptel_fake_missing)

set(_qparse_tests ${CMAKE_SOURCE_DIR}/tools/qparse/tests)
quarn_script_test(qparse_base_checks COMMAND bash ${_qparse_tests}/qparse_base_test.sh
  WORKING_DIRECTORY ${_qparse_tests} LABELS base TIMEOUT 60)
quarn_script_test(qparse_if_checks COMMAND bash ${_qparse_tests}/qparse_if_test.sh
  WORKING_DIRECTORY ${_qparse_tests} LABELS platform TIMEOUT 60)
