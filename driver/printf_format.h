// The printf-format checking attribute for the driver's own printf-style
// functions. mingw-w64 names the archetype that matches its C99 printf in
// __MINGW_PRINTF_FORMAT; elsewhere it is plain printf.
#pragma once

#include <cstdio>

#if defined(__MINGW_PRINTF_FORMAT)
#define TAVREL_PRINTF_LIKE(fmt, args) __attribute__((format(__MINGW_PRINTF_FORMAT, fmt, args)))
#elif defined(__GNUC__)
#define TAVREL_PRINTF_LIKE(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define TAVREL_PRINTF_LIKE(fmt, args)
#endif
