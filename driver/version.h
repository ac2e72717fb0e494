#pragma once

namespace tavrel::driver {

// The driver's version text, in the RunFrame banner and over HTTP.
inline constexpr const char* kDriverVersion = "0.0.0";

}  // namespace tavrel::driver
