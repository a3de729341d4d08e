// Lockout types of automatic recovery. Kept free of other dependencies so that the metrics code
// can walk the list without pulling in the cluster state records.
#pragma once

#include <array>
#include <string_view>

namespace quorix::proto {

// The lockout of automatic recovery: "none", "soft" or "hard".
inline constexpr char LockoutNone[] = "none";
inline constexpr char LockoutSoft[] = "soft";
inline constexpr char LockoutHard[] = "hard";

// Every lockout type, in the order "none", "soft", "hard".
inline constexpr std::array<std::string_view, 3> LockoutTypes{LockoutNone, LockoutSoft,
                                                              LockoutHard};

}  // namespace quorix::proto
