#pragma once
// The server's one pseudo-random generator, shared by every request thread
// (random RequestIds, candidate keys, folder names) and drawn under its lock.

#include <cstdint>
#include <random>
#include <string>
#include <string_view>

#include "base/Mutex.h"

namespace velmora {

class TSharedRandom {
 public:
  // Seeded from std::random_device.
  TSharedRandom();
  explicit TSharedRandom(std::uint64_t seed) : engine_(seed) {}
  TSharedRandom(const TSharedRandom&) = delete;
  TSharedRandom& operator=(const TSharedRandom&) = delete;

  // Uniform in [0, bound); `bound` must be positive.
  std::uint32_t Below(std::uint32_t bound) EXCLUDES(mutex_);

 private:
  TMutex mutex_;
  std::mt19937_64 engine_ GUARDED_BY(mutex_);
};

// The alphabet of random keys and folder names: the 26 letters with a second
// "I" after "N", then the ten digits (37 characters; "I" comes up twice as
// often as any other character).
inline constexpr std::string_view kKeyAlphabet = "ABCDEFGHIJKLMNIOPQRSTUVWXYZ0123456789";

// `length` characters drawn uniformly from kKeyAlphabet.
std::string RandomKey(TSharedRandom& random, int length);

}  // namespace velmora
