/* The structures and enumerations of readout.h, for a test that compares how C and C++ lay
 * them out: a program in C and the library in C++ must agree on every size and on the place of
 * each structure's last member. */
#ifndef FL_TEST_READOUT_LAYOUT_H
#define FL_TEST_READOUT_LAYOUT_H

#define FLR_PUBLIC_TYPES(X)                                  \
    X(flr_status, sizeof(flr_status))                        \
    X(flr_finding_code, sizeof(flr_finding_code))            \
    X(flr_verdict, sizeof(flr_verdict))                      \
    X(flr_open_options, offsetof(flr_open_options, threads)) \
    X(flr_finding, offsetof(flr_finding, value))             \
    X(flr_card_info, offsetof(flr_card_info, history_checksum_ok)) \
    X(flr_log_summary, offsetof(flr_log_summary, clock))     \
    X(flr_entry, offsetof(flr_entry, has_payload))           \
    X(flr_export_options, offsetof(flr_export_options, exported_context)) \
    X(flr_export_result, offsetof(flr_export_result, changed_since_scan)) \
    X(flr_salvage_run, offsetof(flr_salvage_run, first_entry)) \
    X(flr_salvage_result, offsetof(flr_salvage_result, partial_path)) \
    X(flr_image_progress, offsetof(flr_image_progress, read_this_run)) \
    X(flr_image_options, offsetof(flr_image_options, stop_context)) \
    X(flr_image_result, offsetof(flr_image_result, map_path)) \
    X(flr_cell_status, sizeof(flr_cell_status)) \
    X(flr_slot_cell, offsetof(flr_slot_cell, length))

#endif
