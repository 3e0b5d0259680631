# Checks that the shared library and mkflashlog both export every operation with C linkage.
set(operations
  displayLoggerError fillVarnelDeviceInfo checkLDIconsistency printVarnelDeviceInfo
  copyLogDevInfo writeLogHousekeepingData readLogHousekeepingData printLogHousekeepingData
  formatFlashLogger initFlashLogger resumeFlashLogger shutdownFlashLogger calculateLogEntryOffset writeLogEntry
  readLogEntry dumpLogDeviceToFile logWriteAircraftHistory logReadAircraftHistory
  logWriteFlightHours logReadFlightHours setFlashLoggerOutput setFlashLoggerReporter CRC32Table calculateCRC32
  compare32bit)
foreach(binary ${LIBRARY} ${TOOL})
  execute_process(COMMAND nm -D --defined-only ${binary} OUTPUT_VARIABLE symbols
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm failed on ${binary}")
  endif()
  foreach(op ${operations})
    if(NOT symbols MATCHES "[ \t]T ${op}\n")
      message(FATAL_ERROR "${binary} does not export ${op}")
    endif()
  endforeach()
endforeach()
message(STATUS "all operations exported")
