// Every committed workbook fixture, damaged one byte at a time and cut at
// every length: each open either reads cleanly or reports a result code with
// where it failed, without crashing or hanging (run under ASan).

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "workbook/XlsReader.h"
#include "workbook/XlsWorkbook.h"

namespace velmora {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::vector<std::filesystem::path> Fixtures() {
  std::vector<std::filesystem::path> out;
  for (const auto& entry : std::filesystem::directory_iterator(
           std::filesystem::path(VELMORA_SOURCE_DIR) / "tests/fixtures/workbook")) {
    if (entry.path().extension() == ".xls") out.push_back(entry.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

Bytes ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Opens `file` and checks that the outcome is one the reader documents.
// Returns the result.
int OpenChecked(const Bytes& file) {
  TXLSWorkbook book;
  TXLSReadError error;
  const int result = XlsReadBytes(book, file, nullptr, &error);
  EXPECT_TRUE(result == kXlsOk || result == kXlsFailed || result == kXlsNotWorkbook ||
              result == kXlsStreamEnded)
      << result;
  if (result != kXlsOk) {
    EXPECT_FALSE(error.message.empty());
    EXPECT_TRUE(error.stream == "file" || error.stream == "Workbook" || error.stream == "Book")
        << error.stream;
    if (result == kXlsNotWorkbook) {
      EXPECT_EQ(error.stream, "file");
    }
    // A stream taken from the container is never larger than the file.
    EXPECT_LE(error.offset, file.size());
    EXPECT_GE(error.record_id, -1);
    EXPECT_LE(error.record_id, 0xFFFF);
  }
  return result;
}

TEST(XlsReaderDamage, FixturesOpenCleanly) {
  const auto fixtures = Fixtures();
  ASSERT_FALSE(fixtures.empty());
  for (const auto& path : fixtures) {
    SCOPED_TRACE(path.filename().string());
    EXPECT_EQ(OpenChecked(ReadAll(path)), kXlsOk);
  }
}

TEST(XlsReaderDamage, EveryByteFlipped) {
  for (const auto& path : Fixtures()) {
    SCOPED_TRACE(path.filename().string());
    Bytes file = ReadAll(path);
    for (std::size_t at = 0; at < file.size(); ++at) {
      SCOPED_TRACE(at);
      file[at] ^= 0xFF;
      OpenChecked(file);
      file[at] ^= 0xFF;
      if (HasFailure()) return;  // one report is enough to go on with
    }
  }
}

TEST(XlsReaderDamage, CutAtEveryLength) {
  for (const auto& path : Fixtures()) {
    SCOPED_TRACE(path.filename().string());
    const Bytes file = ReadAll(path);
    for (std::size_t length = 0; length < file.size(); ++length) {
      SCOPED_TRACE(length);
      OpenChecked(Bytes(file.begin(), file.begin() + length));
      if (HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace velmora
