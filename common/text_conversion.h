// UTF-8 <-> wide text through the system's own conversion calls, for the
// settings record's wide members, endpoint names and paths at the wide file
// calls. None of these throw.
#pragma once

#include <string>
#include <string_view>

namespace tavrel::common {

// UTF-8 form of a wide string. Ill-formed input (an unpaired surrogate, or a
// value that is no code point) becomes U+FFFD; an empty text comes back for an
// empty input or a failed conversion.
std::string wideToUtf8(const std::wstring& wide);

// Strict UTF-8 decoding into `out`. Returns false for ill-formed input; `out`
// is then unusable (empty or partial).
bool utf8ToWide(const std::string& utf8, std::wstring& out);

// Lenient UTF-8 decoding: each byte of an ill-formed sequence becomes U+FFFD.
// Empty for an empty input or a failed conversion.
std::wstring utf8ToWideReplacing(std::string_view utf8);

}  // namespace tavrel::common
