/*
 * Provides MultiByteToWideChar and WideCharToMultiByte for CP_UTF8 only, plus strict helpers for
 * the rest of the platform layer. Each direction converts the whole input into a temporary string,
 * one character at a time with decodeOne or encodeOne, and then hands it to the template deliver.
 * deliver either reports the length or copies the whole result. Invalid input fails with
 * ERROR_NO_UNICODE_TRANSLATION when the caller's strict flag is set and becomes U+FFFD otherwise;
 * utf8FromWide and wideFromUtf8 always run strict and return nullopt on failure.
 */
#include <algorithm>
#include <string>
#include <vector>

#include "internal.h"
#include "tavrel_win32/strings.h"

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Rejects the surrogate range D800–DFFF and anything above the Unicode maximum 10FFFF.
bool validCodePoint(char32_t c) {
    return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
}

// Decodes one UTF-8 sequence at `p` (at most `n` bytes). Returns the bytes
// consumed (>= 1); on an invalid sequence sets `ok` to false and consumes one byte.
std::size_t decodeOne(const unsigned char* p, std::size_t n, char32_t* out, bool* ok) {
    *ok = true;
    const unsigned char b0 = p[0];
    if (b0 < 0x80) {
        *out = b0;
        return 1;
    }
    std::size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    // The lead byte fixes the length and the smallest value that length may carry: 110xxxxx gives
    // 2 bytes from 0x80, 1110xxxx gives 3 from 0x800, and 11110xxx gives 4 from 0x10000. Stray
    // continuation bytes and bytes from 0xF8 up fall to the else branch.
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        *ok = false;
        return 1;
    }
    for (std::size_t i = 1; i < len; ++i) {
        // A truncated or broken sequence consumes only its lead byte, so the bytes after it are
        // decoded afresh.
        if (i >= n || (p[i] & 0xC0) != 0x80) {
            *ok = false;
            return 1;
        }
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Overlong forms fail here: C0 80 builds cp 0, below the 2-byte minimum of 0x80.
    if (cp < min || !validCodePoint(cp)) {
        *ok = false;
        return 1;  // each byte of a bad sequence becomes its own U+FFFD
    }
    *out = cp;
    return len;
}

// Both callers pass only valid code points, so the 4-byte branch never sees more than 10FFFF.
void encodeOne(char32_t c, std::string* out) {
    if (c < 0x80) {
        out->push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out->push_back(static_cast<char>(0xC0 | (c >> 6)));
        out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | (c >> 12)));
        out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | (c >> 18)));
        out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// Returns false on invalid input when `strict`, else replaces it.
bool decodeAll(const unsigned char* p, std::size_t n, bool strict, std::wstring* out) {
    std::size_t i = 0;
    while (i < n) {
        char32_t c = 0;
        bool ok = true;
        i += decodeOne(p + i, n - i, &c, &ok);
        if (!ok) {
            if (strict) {
                return false;
            }
            c = kReplacement;
        }
        out->push_back(static_cast<wchar_t>(c));
    }
    return true;
}

bool encodeAll(const wchar_t* p, std::size_t n, bool strict, std::string* out) {
    for (std::size_t i = 0; i < n; ++i) {
        char32_t c = static_cast<char32_t>(p[i]);
        if (!validCodePoint(c)) {
            if (strict) {
                return false;
            }
            c = kReplacement;
        }
        encodeOne(c, out);
    }
    return true;
}

// The common end of both conversions: a capacity of 0 asks for the length
// only; otherwise the whole result must fit. The terminator is part of `out`
// only when the input's length counted it (-1), as Windows does; an explicit
// length gives an unterminated result.
template <typename Text, typename Char>
int deliver(const Text& out, Char* dest, int capacity) {
    if (capacity == 0) {
        return static_cast<int>(out.size());
    }
    // On overflow nothing is written at all; there is no partial copy.
    if (out.size() > static_cast<std::size_t>(capacity)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::copy(out.begin(), out.end(), dest);
    return static_cast<int>(out.size());
}

}  // namespace

int WINAPI MultiByteToWideChar(UINT codePage, DWORD flags, LPCCH multiByteStr, int cbMultiByte,
                               LPWSTR wideCharStr, int cchWideChar) {
    // cbMultiByte 0 is rejected while -1 means NUL-terminated; cchWideChar 0 is the length query.
    if (codePage != CP_UTF8 || multiByteStr == nullptr || cbMultiByte == 0 || cchWideChar < 0 ||
        (cchWideChar > 0 && wideCharStr == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // For -1 the NUL is counted into n and decoded like any byte, so "ab" gives 3 wide characters
    // including the terminator.
    const std::size_t n =
        cbMultiByte < 0 ? std::strlen(multiByteStr) + 1 : static_cast<std::size_t>(cbMultiByte);
    std::wstring out;
    if (!decodeAll(reinterpret_cast<const unsigned char*>(multiByteStr), n,
                   (flags & MB_ERR_INVALID_CHARS) != 0, &out)) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }
    return deliver(out, wideCharStr, cchWideChar);
}

int WINAPI WideCharToMultiByte(UINT codePage, DWORD flags, LPCWCH wideCharStr, int cchWideChar,
                               LPSTR multiByteStr, int cbMultiByte, LPCCH defaultChar,
                               LPBOOL usedDefaultChar) {
    // For UTF-8 Windows requires both default-character arguments to be null.
    if (codePage != CP_UTF8 || wideCharStr == nullptr || cchWideChar == 0 || cbMultiByte < 0 ||
        (cbMultiByte > 0 && multiByteStr == nullptr) || defaultChar != nullptr ||
        usedDefaultChar != nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // As with the other direction, -1 makes the terminator part of the converted text.
    const std::size_t n =
        cchWideChar < 0 ? std::wcslen(wideCharStr) + 1 : static_cast<std::size_t>(cchWideChar);
    std::string out;
    if (!encodeAll(wideCharStr, n, (flags & WC_ERR_INVALID_CHARS) != 0, &out)) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }
    return deliver(out, multiByteStr, cbMultiByte);
}

namespace tavrel::platform::detail {

// Null text gives nullopt; the result has no terminator because wcslen leaves it out.
std::optional<std::string> utf8FromWide(LPCWSTR text) {
    std::string out;
    if (text == nullptr || !encodeAll(text, std::wcslen(text), true, &out)) {
        return std::nullopt;
    }
    return out;
}

std::optional<std::wstring> wideFromUtf8(const std::string& text) {
    std::wstring out;
    if (!decodeAll(reinterpret_cast<const unsigned char*>(text.data()), text.size(), true, &out)) {
        return std::nullopt;
    }
    return out;
}

}  // namespace tavrel::platform::detail
