#pragma once
// A lighting frame as effects draw it and the sender takes it: LED k owns bytes 8 + 3k
// (red), 9 + 3k (green) and 10 + 3k (blue); a cable report's header goes into bytes 0..7.

#include <array>
#include <cstdint>

namespace korvelin {

inline constexpr int kFrameSize = 520;
using Frame = std::array<std::uint8_t, kFrameSize>;

} // namespace korvelin
