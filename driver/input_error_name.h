#pragma once

#include <cstdint>

namespace tavrel::driver {

// The name of a host input error code without its common prefix ("None",
// "InvalidParam", ...); "Unknown" for codes outside the table.
const char* InputErrorName(std::int32_t code);

}  // namespace tavrel::driver
