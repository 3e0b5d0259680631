# The project's version is the one in the public header (FLASH_LOGGER_VERSION_MAJOR, _MINOR,
# _PATCH), so that a program compiled against the header and the library it loads agree.
# Sets FLASH_LOGGER_VERSION ("1.0.0"); included before project().
set(_fl_version_header "${CMAKE_CURRENT_LIST_DIR}/../common/logging/flash_logger.h")
# A new version in the header configures the build again (the library's file names, the manual
# pages' title lines).
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_fl_version_header}")
file(STRINGS "${_fl_version_header}" _fl_version_lines
     REGEX "^#define FLASH_LOGGER_VERSION_(MAJOR|MINOR|PATCH) +[0-9]+$")
foreach(_fl_part MAJOR MINOR PATCH)
  set(_fl_${_fl_part} "")
  foreach(_fl_line ${_fl_version_lines})
    if(_fl_line MATCHES "^#define FLASH_LOGGER_VERSION_${_fl_part} +([0-9]+)$")
      set(_fl_${_fl_part} "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  if(_fl_${_fl_part} STREQUAL "")
    message(FATAL_ERROR "flash_logger.h does not define FLASH_LOGGER_VERSION_${_fl_part}")
  endif()
endforeach()
set(FLASH_LOGGER_VERSION "${_fl_MAJOR}.${_fl_MINOR}.${_fl_PATCH}")
