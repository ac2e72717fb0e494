/*
 * Turns a numeric host input error code into its name by indexing a fixed table, where each name's
 * position is its code.
 */
#include "driver/input_error_name.h"

namespace tavrel::driver {

const char* InputErrorName(std::int32_t code) {
    // clang-format off
    static const char* const kNames[] = {
        "None",          "NameNotFound",          "WrongType",
        "InvalidHandle", "InvalidParam",          "NoSteam",
        "MaxCapacityReached", "IPCError",         "NoActiveActionSet",
        "InvalidDevice", "InvalidSkeleton",       "InvalidBoneCount",
        "InvalidCompressedData", "NoData",        "BufferTooSmall",
        "MismatchedActionManifest", "MissingSkeletonData", "InvalidBoneIndex",
        "InvalidPriority", "PermissionDenied",    "InvalidRenderModel",
    };
    // clang-format on
    constexpr std::int32_t kCount = static_cast<std::int32_t>(sizeof kNames / sizeof kNames[0]);
    // The count comes from the table, so a name appended to it widens the accepted range. With the
    // 21 names here, code 20 gives "InvalidRenderModel", while 21 and -1 give "Unknown".
    return code >= 0 && code < kCount ? kNames[code] : "Unknown";
}

}  // namespace tavrel::driver
