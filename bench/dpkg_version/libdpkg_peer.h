/* libdpkg's version comparison, as the benchmark's peer. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* -1, 0 or 1, or -100 when a text does not parse. */
int libdpkg_compare(const char* a, const char* b);
/* Frees what libdpkg's parser allocated so far (it never frees by itself). */
void libdpkg_release(void);

#ifdef __cplusplus
}
#endif
