// Test data: bytes that differ from place to place, so that a byte read
// from the wrong place shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace kalo_test {

// n bytes from a Mersenne Twister seeded with seed: the same bytes for the
// same seed on every run.
inline std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed) {
    std::vector<std::uint8_t> v(n);
    std::mt19937 rng(seed);
    for (auto& b : v) b = static_cast<std::uint8_t>(rng());
    return v;
}

}  // namespace kalo_test
