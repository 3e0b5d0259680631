# fl_fuzz_harness: the fuzz targets' checks, the compact image format and the seed corpus. The
# fuzz build links it into the libFuzzer targets; the test suite links it into
# fuzz_regression_test, which replays the seeds and the saved crash inputs in an ordinary build.
# The module's objects are not part of it: every executable that uses it links them itself.
if(NOT TARGET fl_fuzz_harness)
  add_library(fl_fuzz_harness OBJECT
    ${CMAKE_CURRENT_LIST_DIR}/compact_image.cpp
    ${CMAKE_CURRENT_LIST_DIR}/harness.cpp
    ${CMAKE_CURRENT_LIST_DIR}/harness_block.cpp
    ${CMAKE_CURRENT_LIST_DIR}/seed_corpus.cpp)
  target_include_directories(fl_fuzz_harness PUBLIC
    ${CMAKE_CURRENT_LIST_DIR}
    $<TARGET_PROPERTY:flash_logger_objects,INTERFACE_INCLUDE_DIRECTORIES>)
  target_link_libraries(fl_fuzz_harness PRIVATE fl_warnings)
  if(TARGET flashlog)
    target_sources(fl_fuzz_harness PRIVATE ${CMAKE_CURRENT_LIST_DIR}/harness_scan.cpp
                                           ${CMAKE_CURRENT_LIST_DIR}/harness_salvage.cpp
                                           ${CMAKE_CURRENT_LIST_DIR}/harness_map.cpp)
    target_link_libraries(fl_fuzz_harness PUBLIC flash_logger_readout_engine)
    target_compile_definitions(fl_fuzz_harness PUBLIC FL_FUZZ_HAVE_SCAN)
  endif()
endif()
