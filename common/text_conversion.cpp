/*
 * Wraps the Windows UTF-8 conversion calls in a two-pass pattern: one call measures the output, a
 * second fills a buffer of exactly that size, and any failure or size mismatch yields an empty
 * result. Strict and lenient decoding share one helper and differ only in the flags.
 */
#include "common/text_conversion.h"

#include <climits>
#include <cstddef>

#include <windows.h>

namespace tavrel::common {
namespace {

// Both system calls take the length as an int; a longer text is a failed
// conversion rather than a silently cut one.
bool fitsInt(std::size_t size) {
    return size <= static_cast<std::size_t>(INT_MAX);
}

bool decode(std::string_view utf8, DWORD flags, std::wstring& out) {
    out.clear();
    if (utf8.empty()) {
        return true;
    }
    if (!fitsInt(utf8.size())) {
        return false;
    }
    const int inLength = static_cast<int>(utf8.size());
    // A null buffer with size 0 asks only for the length needed; 0 means failure, for example an
    // invalid sequence under MB_ERR_INVALID_CHARS.
    const int length = MultiByteToWideChar(CP_UTF8, flags, utf8.data(), inLength, nullptr, 0);
    if (length <= 0) {
        return false;
    }
    out.resize(static_cast<std::size_t>(length));
    const int written =
        MultiByteToWideChar(CP_UTF8, flags, utf8.data(), inLength, out.data(), length);
    return written == length;
}

}  // namespace

std::string wideToUtf8(const std::wstring& wide) {
    // Empty and oversize inputs both return the empty text, the same as a failed conversion.
    if (wide.empty() || !fitsInt(wide.size())) {
        return std::string();
    }
    const int inLength = static_cast<int>(wide.size());
    const int length =
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), inLength, nullptr, 0, nullptr, nullptr);
    if (length <= 0) {
        return std::string();
    }
    std::string out(static_cast<std::size_t>(length), '\0');
    const int written = WideCharToMultiByte(CP_UTF8, 0, wide.data(), inLength, out.data(), length,
                                            nullptr, nullptr);
    if (written != length) {
        return std::string();
    }
    return out;
}

bool utf8ToWide(const std::string& utf8, std::wstring& out) {
    return decode(utf8, MB_ERR_INVALID_CHARS, out);
}

std::wstring utf8ToWideReplacing(std::string_view utf8) {
    std::wstring out;
    // decode may leave a partly filled buffer, so it is cleared to keep the empty result on
    // failure.
    if (!decode(utf8, 0, out)) {
        out.clear();
    }
    return out;
}

}  // namespace tavrel::common
