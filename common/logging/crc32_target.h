// Internal: compiling one source file's functions for an instruction set the build does not
// assume. GCC takes a `#pragma GCC target` region; clang (the fuzzing build) ignores that pragma
// and takes the same region as a `clang attribute` that gives every function in it the target
// attribute. The standard headers must be included before the region begins.
#ifndef FLASH_LOGGER_CRC32_TARGET_H
#define FLASH_LOGGER_CRC32_TARGET_H

#define FL_PRAGMA_TEXT(x) #x
#define FL_PRAGMA(x) _Pragma(FL_PRAGMA_TEXT(x))

#if defined(__clang__)
#define FL_TARGET_BEGIN(isa) \
    FL_PRAGMA(clang attribute push(__attribute__((target(isa))), apply_to = function))
#define FL_TARGET_END _Pragma("clang attribute pop")
#else
#define FL_TARGET_BEGIN(isa) _Pragma("GCC push_options") FL_PRAGMA(GCC target(isa))
#define FL_TARGET_END _Pragma("GCC pop_options")
#endif

#endif  // FLASH_LOGGER_CRC32_TARGET_H
