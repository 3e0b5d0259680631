# The versions are the ones in the public headers, so that a program compiled against a header
# and the library it loads agree: the module's (FLASH_LOGGER_VERSION_MAJOR, _MINOR, _PATCH in
# flash_logger.h) and the read-out library's (FLR_VERSION_* in readout.h). Included before
# project(); sets FLASH_LOGGER_VERSION ("1.0.0") and FLASH_LOGGER_READOUT_VERSION.

# fl_header_version(OUT HEADER PREFIX): "MAJOR.MINOR.PATCH" from the header's #define PREFIX_MAJOR,
# PREFIX_MINOR and PREFIX_PATCH lines.
function(fl_header_version out header prefix)
  # A new version in the header configures the build again (the libraries' file names, the
  # manual pages' title lines).
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${header}")
  file(STRINGS "${header}" lines REGEX "^#define ${prefix}_(MAJOR|MINOR|PATCH) +[0-9]+$")
  set(version "")
  foreach(part MAJOR MINOR PATCH)
    set(number "")
    foreach(line ${lines})
      if(line MATCHES "^#define ${prefix}_${part} +([0-9]+)$")
        set(number "${CMAKE_MATCH_1}")
      endif()
    endforeach()
    if(number STREQUAL "")
      get_filename_component(name "${header}" NAME)
      message(FATAL_ERROR "${name} does not define ${prefix}_${part}")
    endif()
    list(APPEND version "${number}")
  endforeach()
  list(JOIN version "." version)
  set(${out} "${version}" PARENT_SCOPE)
endfunction()

fl_header_version(FLASH_LOGGER_VERSION
  "${CMAKE_CURRENT_LIST_DIR}/../common/logging/flash_logger.h" FLASH_LOGGER_VERSION)
fl_header_version(FLASH_LOGGER_READOUT_VERSION
  "${CMAKE_CURRENT_LIST_DIR}/../common/readout/readout.h" FLR_VERSION)
