// Windows base types shared by our winsock.h and windows.h stand-ins.
// Same names and widths as the Windows SDK (LLP64: LONG is 32-bit).
#pragma once

#include <stdint.h>
#include <sys/types.h>

// The C library's <sys/types.h> has its own u_long, 64 bits wide here; ours
// follows Windows (32 bits), so the name is taken over before the C library
// can be included again.
#define u_long q4_u_long

typedef int BOOL;
typedef unsigned char BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef unsigned int UINT;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef uint16_t u_short;
typedef uint32_t u_long;
typedef unsigned char u_char;
typedef uintptr_t UINT_PTR;
typedef intptr_t INT_PTR;
typedef intptr_t LONG_PTR;
typedef uintptr_t ULONG_PTR;
typedef uintptr_t WPARAM;
typedef intptr_t LPARAM;
typedef intptr_t LRESULT;
typedef char* LPSTR;
typedef const char* LPCSTR;
typedef void* LPVOID;
typedef void* HANDLE;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
#ifndef WINAPI
#define WINAPI
#endif
#ifndef CALLBACK
#define CALLBACK
#endif
