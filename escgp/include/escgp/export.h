/* ESCGP_API marks the functions and data the library exports. The library is built with
   hidden visibility by default, so everything else stays internal to it. */
#ifndef ESCGP_EXPORT_H
#define ESCGP_EXPORT_H

#if defined(__GNUC__) || defined(__clang__)
#define ESCGP_API __attribute__((visibility("default")))
#else
#define ESCGP_API
#endif

#endif
