// Fuzzes DecodeInput with every switch combination: outside input may fail
// only with a TTransportError, never crash or claim unbounded memory, and
// every value must survive EncodeOutput followed by DecodeInput.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "requests/Transport.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  if (size == 0) return 0;
  // First byte: bit 0 compress, bit 1 encrypt, bit 2 default, bit 3 no key.
  const std::uint8_t switches = data[0];
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

  TTransportOptions options;
  options.compress = switches & 1;
  options.encrypt = switches & 2;
  options.by_default = switches & 4;
  if (!(switches & 8)) {
    TTransportKey key;
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0x5A + 7 * i);
    options.key = key;
  }
  options.max_decompressed_size = 1 << 20;

  try {
    const std::string decoded = DecodeInput(input, options);
    Check(decoded.size() <= options.max_decompressed_size);
    if (!options.Compressing()) Check(decoded.size() <= input.size());
  } catch (const TTransportError&) {
  }

  try {
    const std::string encoded = EncodeOutput(input, options);
    Check(DecodeInput(encoded, options) == input);
  } catch (const TTransportError&) {
    Check(options.Enciphering() && !options.key && !input.empty());
  }
  return 0;
}
