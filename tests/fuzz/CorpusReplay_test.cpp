// Runs every file of the folders in VELMORA_REPLAY_FOLDERS through the
// libFuzzer entry point linked into this program. A target reports a fault
// by crashing (a trap or a sanitizer report), which ends the program: the
// last "replaying" line of its output names the input.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/XlsInspect.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace velmora {
namespace {

namespace fs = std::filesystem;

// The regular files below `folder`, in name order.
std::vector<fs::path> FilesBelow(const fs::path& folder) {
  std::vector<fs::path> files;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<std::string> Folders() {
  std::vector<std::string> folders;
  std::string_view list = VELMORA_REPLAY_FOLDERS;
  while (!list.empty()) {
    const std::size_t end = std::min(list.find(':'), list.size());
    folders.emplace_back(list.substr(0, end));
    list.remove_prefix(std::min(end + 1, list.size()));
  }
  return folders;
}

TEST(CorpusReplay, EveryCommittedInputPasses) {
  for (const std::string& folder : Folders()) {
    const fs::path path = fs::path(VELMORA_SOURCE_DIR) / folder;
    ASSERT_TRUE(fs::is_directory(path)) << path;
    const std::vector<fs::path> files = FilesBelow(path);
    EXPECT_FALSE(files.empty()) << path;
    for (const fs::path& file : files) {
      std::printf("replaying %s\n", file.c_str());
      std::fflush(stdout);
      const std::vector<std::uint8_t> bytes = inspect::ReadWholeFile(file.string());
      // A buffer of exactly the input's size, so that AddressSanitizer sees
      // a read past its end.
      const auto input = std::make_unique<std::uint8_t[]>(bytes.size());
      std::copy(bytes.begin(), bytes.end(), input.get());
      EXPECT_EQ(LLVMFuzzerTestOneInput(input.get(), bytes.size()), 0) << file;
    }
  }
}

}  // namespace
}  // namespace velmora
