/*
 * Creates a uniquely named folder with mkdtemp and removes its whole tree when the object is
 * destroyed.
 */
#include "support/TempDir.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace velmora::test {

TTempDir::TTempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "velmora_XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot make a folder " + pattern + ": " + std::strerror(errno));
  }
  path_ = pattern;
}

TTempDir::~TTempDir() {
  std::error_code ignored;
  // The error_code overload keeps the destructor from throwing.
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace velmora::test
