# Runs the sanitizer probe with one fault and fails unless the process ends
# as the fault demands: FAULT "none" must exit 0; any other must exit non-zero
# with output matching REPORT and naming FRAME (the function of the fault)
# in the stack of the report, so that the report points at the fault.
# cmake -DPROBE=... -DFAULT=... -DREPORT=regex -DFRAME=regex -P expect.cmake
execute_process(COMMAND "${PROBE}" "${FAULT}" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(all "${out}${err}")
if(FAULT STREQUAL "none")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the probe without a fault failed (${rc}):\n${all}")
  endif()
  return()
endif()
if(rc EQUAL 0)
  message(FATAL_ERROR "fault ${FAULT} went unseen: the probe exited 0:\n${all}")
endif()
if(NOT all MATCHES "${REPORT}")
  message(FATAL_ERROR "fault ${FAULT} ended the probe (${rc}) without the report \"${REPORT}\":\n${all}")
endif()
if(NOT all MATCHES "#[0-9]+ 0x[0-9a-f]+ in [^\n]*${FRAME}")
  message(FATAL_ERROR "the report of fault ${FAULT} has no frame of ${FRAME}:\n${all}")
endif()
