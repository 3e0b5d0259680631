/*
 * CRC-32 of IEEE 802.3 (reflected polynomial 0xEDB88320, initial value 0xFFFFFFFF, final
 * complement), as it protects log entry blocks and the aircraft history record. A checksum
 * travels as 4 bytes, least significant byte first.
 *
 * Usable from C (C11) and C++.
 */
#ifndef FLASH_LOGGER_CRC32_H
#define FLASH_LOGGER_CRC32_H

#include <stdint.h>

#ifndef FL_API
#if defined(__GNUC__)
#define FL_API __attribute__((visibility("default")))
#else
#define FL_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The 256-entry table: entry i is i shifted right eight times, each shift followed by an
 * exclusive-or with 0xEDB88320 when the bit shifted out was 1. Built once on first use, safe to
 * call from several threads; never released. */
FL_API const uint32_t *CRC32Table(void);

/* Writes the CRC-32 of the buffer_len bytes at input_buffer into CRC_buf[0..3], least
 * significant byte first. An empty input gives 00 00 00 00. */
FL_API void calculateCRC32(const char *input_buffer, uint32_t buffer_len, unsigned char *CRC_buf);

/* 0 when the four bytes are equal, -1 otherwise. */
FL_API int compare32bit(const unsigned char *buf1, const unsigned char *buf2);

#ifdef __cplusplus
}
#endif

#endif /* FLASH_LOGGER_CRC32_H */
