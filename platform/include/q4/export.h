// Symbol export for the product's shared libraries. Everything else stays
// hidden (-fvisibility=hidden), so a library exports exactly what is marked.
#pragma once

#if defined(_WIN32)
#define Q4_EXPORT __declspec(dllexport)
#define Q4_IMPORT __declspec(dllimport)
#else
#define Q4_EXPORT __attribute__((visibility("default")))
#define Q4_IMPORT
#endif
