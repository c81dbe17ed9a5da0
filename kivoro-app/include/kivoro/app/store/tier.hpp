// The quality tiers, lowest first. The settings file and the queued quality
// actions carry them as the numbers 0 .. 3; `tier_from_stored` reads one.
// Constants; any thread.
#pragma once

#include <cstdint>

namespace kivoro::app {

enum class Tier : uint8_t { Low, Medium, High, Ultra };

// The stored number as a tier: past 3 reads as Ultra.
constexpr Tier tier_from_stored(uint64_t stored) { return static_cast<Tier>(stored < 3 ? stored : 3); }
constexpr uint64_t tier_number(Tier tier) { return static_cast<uint64_t>(tier); }

}  // namespace kivoro::app
