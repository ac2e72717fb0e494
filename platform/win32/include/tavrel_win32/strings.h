// UTF-8 <-> wide text conversion. Wide strings here hold one code point per
// WCHAR; conversion is strict UTF-8 (no overlongs, no surrogates, <= U+10FFFF).
#pragma once

#include "tavrel_win32/base.h"

#define CP_ACP 0u
#define CP_UTF8 65001u
#define MB_ERR_INVALID_CHARS 0x00000008u
#define WC_ERR_INVALID_CHARS 0x00000080u

// Without MB_ERR_INVALID_CHARS / WC_ERR_INVALID_CHARS an invalid sequence
// becomes U+FFFD; with it the call fails with ERROR_NO_UNICODE_TRANSLATION.
// A length of -1 means the input is NUL-terminated and the NUL is converted too.
// An output size of 0 asks for the needed size.
int WINAPI MultiByteToWideChar(UINT codePage, DWORD flags, LPCCH multiByteStr, int cbMultiByte,
                               LPWSTR wideCharStr, int cchWideChar);
int WINAPI WideCharToMultiByte(UINT codePage, DWORD flags, LPCWCH wideCharStr, int cchWideChar,
                               LPSTR multiByteStr, int cbMultiByte, LPCCH defaultChar,
                               LPBOOL usedDefaultChar);
