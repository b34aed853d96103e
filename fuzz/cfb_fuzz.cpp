// Compound file reader on arbitrary bytes: it must fail cleanly or give a
// tree that the writer stores and the reader gives back unchanged.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "workbook/Cfb.h"

namespace {

bool SameChildren(const velmora::TCfbNode& a, const velmora::TCfbNode& b) {
  if (a.children.size() != b.children.size()) return false;
  for (std::size_t i = 0; i < a.children.size(); ++i) {
    const velmora::TCfbNode& x = a.children[i];
    const velmora::TCfbNode& y = b.children[i];
    if (x.name != y.name || x.is_storage != y.is_storage || x.data != y.data) return false;
    if (!SameChildren(x, y)) return false;  // depth is bounded by kCfbMaxDepth
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velmora::TCfbNode root;
  velmora::TCfbError error;
  if (!velmora::CfbRead(std::span<const std::uint8_t>(data, size), &root, &error)) {
    if (error.message.empty()) __builtin_trap();
    return 0;
  }
  // Whatever the reader accepts, the writer must store (it throws on trees
  // it cannot) and the reader must give back.
  std::vector<std::uint8_t> again = velmora::CfbWrite(root);
  velmora::TCfbNode back;
  if (!velmora::CfbRead(again, &back, &error)) __builtin_trap();
  if (!SameChildren(root, back)) __builtin_trap();
  return 0;
}
