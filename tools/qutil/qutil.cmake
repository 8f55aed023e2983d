# qutil is built to $B/tools/qutil. That name is also the binary folder that
# add_subdirectory(tools/qutil) would create, so this folder has no
# CMakeLists.txt of its own and is included from lib/util/trace instead.
set(_qutil_dir ${CMAKE_SOURCE_DIR}/tools/qutil)
add_executable(qutil ${_qutil_dir}/qutil.cc)
target_link_libraries(qutil PRIVATE quarn_str quarn_log quarn_trace quarn_proc quarn_path quarn_bits)
set_target_properties(qutil PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)
quarn_sw_version(qutil COMPONENT QUTIL)

quarn_script_test(qutil_acceptance
  COMMAND ${_qutil_dir}/tests/acceptance.sh $<TARGET_FILE:qutil>
  WORKING_DIRECTORY ${_qutil_dir}
  LABELS base TIMEOUT 60)
