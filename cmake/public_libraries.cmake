# fl_public_libraries(EXPORT SHARED STATIC PUBLIC_DIR): the shared and the static form of one of
# the project's libraries as a program sees them: the public headers of PUBLIC_DIR (copied there
# by the library's CMakeLists) in both include forms, <flash_logger/x.h> and <x.h>, in the build
# tree and under include/ once installed; the shared library with its headers (its PUBLIC_HEADER
# property) and the static one installed into the export set EXPORT.
function(fl_public_libraries export shared static public_dir)
  foreach(library ${shared} ${static})
    target_include_directories(${library} INTERFACE
      $<BUILD_INTERFACE:${public_dir}>
      $<BUILD_INTERFACE:${public_dir}/flash_logger>
      $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>
      $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/flash_logger>)
  endforeach()
  install(TARGETS ${shared} EXPORT ${export}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
            NAMELINK_COMPONENT development
    PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/flash_logger COMPONENT development)
  install(TARGETS ${static} EXPORT ${export}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
endfunction()
