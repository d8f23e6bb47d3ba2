// The program's own version, shown in the banner, sent to the display, served
// by the version route and compared by the self-update.
#pragma once

namespace manless {

inline constexpr const char* kVersion = "1.33.0-staging";
inline constexpr const char* kChangeLog =
    "Add gate alarm, LPR, and prepaid card sounds; improve QRIS and transaction handling";
inline constexpr const char* kPreviousVersion = "1.32.2";
inline constexpr const char* kPreviousChangeLog = "Add config and standby request after FE update";

}  // namespace manless
