# What `cmake --install` puts under the prefix, beside the targets the subdirectories install:
# the CMake package, the pkg-config file, the manual pages and the bash completion.
include(CMakePackageConfigHelpers)

set(FL_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/flash_logger)
install(EXPORT flash_loggerTargets NAMESPACE flash_logger::
        DESTINATION ${FL_CMAKE_PACKAGE_DIR} COMPONENT development)
# The read-out library is the package's component "readout" (flash_loggerConfig.cmake), its
# targets flash_logger::readout and flash_logger::readout_static.
install(EXPORT flash_logger_readoutTargets NAMESPACE flash_logger::
        DESTINATION ${FL_CMAKE_PACKAGE_DIR} COMPONENT development)
configure_package_config_file(cmake/flash_loggerConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/flash_loggerConfig.cmake
  INSTALL_DESTINATION ${FL_CMAKE_PACKAGE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/flash_loggerConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/flash_loggerConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/flash_loggerConfigVersion.cmake
        DESTINATION ${FL_CMAKE_PACKAGE_DIR} COMPONENT development)

# The pkg-config file finds the prefix relative to its own directory, so an installed tree can be
# moved (or unpacked under another root) and still work. The number of steps up depends on the
# library directory: lib/pkgconfig needs two, a multiarch lib/x86_64-linux-gnu/pkgconfig three.
# Absolute install directories are written as they are.
function(fl_pkgconfig_path out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "\${prefix}/${dir}" PARENT_SCOPE)
  endif()
endfunction()
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(FL_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  set(FL_PC_PREFIX "\${pcfiledir}/..")
  string(REPLACE "/" ";" _fl_libdir_parts "${CMAKE_INSTALL_LIBDIR}")
  foreach(_fl_part ${_fl_libdir_parts})
    if(NOT _fl_part STREQUAL "" AND NOT _fl_part STREQUAL ".")
      string(APPEND FL_PC_PREFIX "/..")
    endif()
  endforeach()
endif()
fl_pkgconfig_path(FL_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
fl_pkgconfig_path(FL_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
# fl_pkgconfig_file(NAME VERSION HEADER DESCRIPTION PRIVATE_LIBS WHY): NAME.pc for -lNAME.
function(fl_pkgconfig_file name version header description private why)
  set(FL_PC_NAME ${name})
  set(FL_PC_VERSION ${version})
  set(FL_PC_HEADER ${header})
  set(FL_PC_DESCRIPTION ${description})
  set(FL_PC_PRIVATE ${private})
  set(FL_PC_PRIVATE_WHY ${why})
  configure_file(cmake/flash_logger.pc.in ${CMAKE_CURRENT_BINARY_DIR}/${name}.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${name}.pc
          DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)
endfunction()
fl_pkgconfig_file(flash_logger ${PROJECT_VERSION} flash_logger.h "${PROJECT_DESCRIPTION}"
                  -lstdc++ "")
if(FL_WITH_OPENSSL)
  set(fl_readout_crypto " -lcrypto")
  set(fl_readout_crypto_why ", and libcrypto for the entries' digests")
endif()
# The read-out library holds the module inside: a program that uses the module too asks for
# flash_logger as well.
fl_pkgconfig_file(flash_logger_readout ${FLASH_LOGGER_READOUT_VERSION} readout.h
                  "Read-out of flash logger cards: the log, its verdict, entries, export, salvage"
                  "-lstdc++ -lpthread${fl_readout_crypto}" " and its threads${fl_readout_crypto_why}")

# Manual pages: the tools' in sections 1 and 8, the C interface's in section 3. Each page's title
# line names the version as @FLASH_LOGGER_VERSION@, filled in here from the header's version, so
# the pages never name another one; the pages are installed from the build tree.
set(FL_MAN_DIR ${PROJECT_BINARY_DIR}/man)
foreach(fl_page flashlog.1 mkflashlog.8 flash_logger.3 flash_logger_readout.3)
  configure_file(man/${fl_page} ${FL_MAN_DIR}/${fl_page} @ONLY)
endforeach()
if(FL_BUILD_TOOLS_FLASHLOG)
  install(FILES ${FL_MAN_DIR}/flashlog.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
  install(FILES completion/flashlog
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT tools)
endif()
install(FILES ${FL_MAN_DIR}/mkflashlog.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT tools)
install(FILES ${FL_MAN_DIR}/flash_logger.3 ${FL_MAN_DIR}/flash_logger_readout.3
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT development)
