// Fuzzes the upload rule: for any body and boundary, the block-by-block
// scanner (as the HTTP layer runs it over a spooled body, in blocks of any
// size) finds the same file part as the rule over the body held whole, and
// both agree with the rule written plainly with std::string_view::find.
//
// Input: byte 0 is the boundary's length (mod 64), byte 1 seeds the block
// sizes; then the boundary, then the body.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "requests/UploadScan.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

std::optional<velmora::TUploadedFileRange> Plain(std::string_view body, std::string_view boundary) {
  const std::size_t m = body.find(velmora::kUploadedFileMarker);
  if (m == std::string_view::npos || boundary.empty()) return std::nullopt;
  const std::size_t b = body.find(boundary, m);
  if (b == std::string_view::npos || b < m + 32) return std::nullopt;
  return velmora::TUploadedFileRange{m + 28, b - m - 32};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  if (size < 2) return 0;
  const std::size_t boundary_size = std::min<std::size_t>(data[0] % 64, size - 2);
  std::uint32_t seed = data[1];
  const std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
  const std::string boundary(rest.substr(0, boundary_size));
  const std::string_view body = rest.substr(boundary_size);

  const std::optional<TUploadedFileRange> expected = Plain(body, boundary);
  txSearch search;
  Check(FindUploadedFile(body, boundary, search) == expected);

  TUploadedFileScanner scanner(boundary);
  for (std::size_t at = 0; at < body.size();) {
    seed = seed * 1103515245u + 12345u;
    const std::size_t block = 1 + (seed >> 16) % 40;
    scanner.Feed(body.substr(at, block));
    at += block;
  }
  Check(scanner.Result() == expected);
  return 0;
}
