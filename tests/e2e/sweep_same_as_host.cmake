# A log-spaced sweep by the cross-built stagesim (run under EMULATOR) must be
# byte for byte the one the host's build writes: grid values and figures alike.
# Run by ctest with -DHOST_STAGESIM=... -DTARGET_STAGESIM=... -DEMULATOR=...
# -DPARAMS=... -DWORK_DIR=...
# One of these points is one that glibc's and mingw-w64's pow round differently.
set(sweep sweep "${PARAMS}" --vary position_gain=5:40:31:log --vary velocity_gain=0.005:50:9:log
          --vary step_count=2000:2000:1 -j 3)
file(MAKE_DIRECTORY "${WORK_DIR}")
execute_process(COMMAND "${HOST_STAGESIM}" ${sweep} -o "${WORK_DIR}/host.csv"
                RESULT_VARIABLE host_status ERROR_VARIABLE host_error)
if(NOT host_status EQUAL 0)
  message(FATAL_ERROR "the host's stagesim failed (${host_status}): ${host_error}")
endif()
execute_process(COMMAND ${EMULATOR} "${TARGET_STAGESIM}" ${sweep} -o "${WORK_DIR}/target.csv"
                RESULT_VARIABLE target_status ERROR_VARIABLE target_error)
if(NOT target_status EQUAL 0)
  message(FATAL_ERROR "the cross-built stagesim failed (${target_status}): ${target_error}")
endif()
file(READ "${WORK_DIR}/host.csv" host_csv HEX)
file(READ "${WORK_DIR}/target.csv" target_csv HEX)
if(NOT host_csv STREQUAL target_csv)
  file(STRINGS "${WORK_DIR}/host.csv" host_lines)
  file(STRINGS "${WORK_DIR}/target.csv" target_lines)
  list(LENGTH host_lines count)
  foreach(i RANGE 0 ${count})
    list(GET host_lines ${i} host_line)
    list(GET target_lines ${i} target_line)
    if(NOT host_line STREQUAL target_line)
      message(FATAL_ERROR "the sweeps differ first at line ${i}:\n  host:   ${host_line}\n  target: ${target_line}")
    endif()
  endforeach()
  message(FATAL_ERROR "the sweeps differ (in their line ends or length): ${WORK_DIR}")
endif()
