// Fuzzes the URL and form decoding of request targets, query strings and
// form bodies: nothing may crash, and what decodes must survive a round trip.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "requests/UrlDecode.h"

namespace {

// Encodes every byte, letters included, as %XX, so decoding the result under either option set
// must give back exactly these bytes.
std::string PercentEncodeAll(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  for (const TUrlDecodeOptions options : {TUrlDecodeOptions{}, TUrlDecodeOptions{false, true}}) {
    TUrlDecodeError error;
    const std::optional<std::string> decoded = UrlDecode(input, options, &error);
    if (decoded) {
      // Each %XX shrinks to one byte and other bytes stay one byte, so decoded text can never be
      // longer.
      Check(decoded->size() <= input.size());
      Check(UrlDecode(PercentEncodeAll(*decoded), options) == decoded);
    } else {
      // On failure, error.position is the 1-based index of the '%' whose escape failed, and
      // UrlDecodeOrKeep must hand the input back unchanged.
      Check(error.position >= 1 && error.position <= input.size() &&
            input[error.position - 1] == '%');
      Check(UrlDecodeOrKeep(input, options) == input);
    }
  }

  TParamList params;
  AppendFormFields(input, params);
  // Every listed field must be found again by its own name.
  for (const auto& [name, value] : params.Fields()) Check(params.Find(name) != nullptr);

  const TRequestTarget target = SplitRequestTarget(input);
  // The decoded path may not be longer than the raw path it came from.
  Check(target.path.size() <= target.raw_path.size());
  return 0;
}
