# SPDX-License-Identifier: MIT
# Configures a scratch build with PURSUER_COUNT and expects the refusal: failure and its message.
#   cmake -DSOURCE_DIR=... -DBUILD_DIR=... -DPURSUER_COUNT=N -P configure_refusal.cmake
file(REMOVE_RECURSE "${BUILD_DIR}")
execute_process(
  COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${BUILD_DIR}"
    "-DXPURSUIT_PURSUER_COUNT=${PURSUER_COUNT}" -DXPURSUIT_TESTS=OFF
  RESULT_VARIABLE result
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output)
file(REMOVE_RECURSE "${BUILD_DIR}")
if(result EQUAL 0)
  message(FATAL_ERROR "pursuer count ${PURSUER_COUNT}: the configure succeeded")
endif()
string(FIND "${output}" "pursuer count must be 1 to 6" at)
if(at EQUAL -1 OR NOT output MATCHES "not[ \n]*'${PURSUER_COUNT}'")
  message(FATAL_ERROR "pursuer count ${PURSUER_COUNT}: the configure failed without the refusal:\n${output}")
endif()
