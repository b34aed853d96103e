/*
 * Draws bounded numbers from one 64-bit engine under a mutex, and builds random keys one character
 * at a time from kKeyAlphabet.
 */
#include "requests/SharedRandom.h"

namespace velmora {

namespace {

std::uint64_t RandomSeed() {
  std::random_device device;
  // Two 32-bit draws fill the 64-bit seed.
  return (std::uint64_t{device()} << 32) ^ device();
}

}  // namespace

TSharedRandom::TSharedRandom() : engine_(RandomSeed()) {}

std::uint32_t TSharedRandom::Below(std::uint32_t bound) {
  std::uniform_int_distribution<std::uint32_t> distribution(0, bound - 1);
  TMutexLock lock(mutex_);
  return distribution(engine_);
}

std::string RandomKey(TSharedRandom& random, int length) {
  std::string key;
  for (int i = 0; i < length; ++i) {
    key.push_back(kKeyAlphabet[random.Below(static_cast<std::uint32_t>(kKeyAlphabet.size()))]);
  }
  return key;
}

}  // namespace velmora
