// velmora-rar: the part of rar's command line that the daily backup uses,
//
//   velmora-rar mf [-ep1] [-y] [-s] [-m0..-m5] [-w<folder>] <archive> [-x<mask>...] <files>...
//
// Moves the files into a new RAR 5 archive in the store method: each file is
// deleted only after the whole archive is written, synced and in place, and
// only when it still has the size and time it had when it was read. A file
// argument may be a wildcard mask in its last component (`folder/*.*`, where
// `*.*` also matches names without a dot); switches may appear anywhere
// before `--`. Exit status as rar's: 0 done, 1 some file was not deleted,
// 2 fatal error (nothing deleted), 7 wrong command line, 9 the archive
// cannot be created (nothing deleted), 10 no files to add.

#include <fnmatch.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/RarWriter.h"

namespace {

constexpr int kExitWarning = 1;
constexpr int kExitFatal = 2;
constexpr int kExitUsage = 7;
constexpr int kExitCreate = 9;
constexpr int kExitNoFiles = 10;

struct TOptions {
  std::string archive;
  std::vector<std::string> masks;
  std::vector<std::string> excludes;
  bool solid = false;
  bool only_names = false;  // -ep1
};

bool HasWildcard(const std::string& text) { return text.find_first_of("*?") != std::string::npos; }

// rar's matching: `*.*` is any name, and a mask is matched against the name
// (or the whole path when the mask names folders).
bool MaskMatches(const std::string& mask, const std::filesystem::path& file) {
  const bool with_folder = mask.find('/') != std::string::npos;
  const std::string subject = with_folder ? file.string() : file.filename().string();
  const std::filesystem::path m(mask);
  if (m.filename() == "*.*") {
    if (!with_folder) return true;
    return fnmatch(m.parent_path().string().c_str(), file.parent_path().string().c_str(), 0) == 0;
  }
  return fnmatch(mask.c_str(), subject.c_str(), 0) == 0;
}

bool ParseArguments(int argc, char** argv, TOptions& options, std::string& error) {
  if (argc < 2 || std::string(argv[1]) != "mf") {
    error = "the only command is mf";
    return false;
  }
  bool switches = true;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (switches && arg == "--") {
      switches = false;
    } else if (switches && arg.size() > 1 && arg[0] == '-') {
      if (arg == "-ep1") {
        options.only_names = true;
      } else if (arg == "-y") {
      } else if (arg == "-s") {
        options.solid = true;
      } else if (arg.size() == 3 && arg[1] == 'm' && arg[2] >= '0' && arg[2] <= '5') {
        // Every level is written stored.
      } else if (arg.rfind("-w", 0) == 0 && arg.size() > 2) {
        // The archive is built beside its final path; no work folder is needed.
      } else if (arg.rfind("-x", 0) == 0 && arg.size() > 2) {
        options.excludes.push_back(arg.substr(2));
      } else {
        error = "unknown switch " + arg;
        return false;
      }
    } else if (options.archive.empty()) {
      options.archive = arg;
    } else {
      options.masks.push_back(arg);
    }
  }
  if (options.archive.empty())
    error = "no archive named";
  else if (options.masks.empty())
    error = "no files named";
  return error.empty();
}

// The regular files the masks name, sorted and without repeats; never the
// archive itself.
std::vector<std::filesystem::path> CollectFiles(const TOptions& options) {
  namespace fs = std::filesystem;
  std::vector<fs::path> files;
  for (const auto& mask : options.masks) {
    const fs::path m(mask);
    if (!HasWildcard(m.filename().string())) {
      files.push_back(m);
      continue;
    }
    const fs::path folder = m.parent_path().empty() ? fs::path(".") : m.parent_path();
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
      std::error_code type_ec;
      if (!entry.is_regular_file(type_ec)) continue;
      const fs::path file = m.parent_path().empty() ? entry.path().filename() : entry.path();
      if (MaskMatches(mask, file)) files.push_back(file);
    }
    if (ec) throw std::runtime_error("cannot list " + folder.string() + ": " + ec.message());
  }
  std::error_code ec;
  const fs::path archive = fs::weakly_canonical(options.archive, ec);
  std::erase_if(files, [&](const fs::path& file) {
    for (const auto& exclude : options.excludes)
      if (MaskMatches(exclude, file)) return true;
    std::error_code file_ec;
    return fs::weakly_canonical(file, file_ec) == archive;
  });
  std::sort(files.begin(), files.end());
  files.erase(std::unique(files.begin(), files.end()), files.end());
  return files;
}

std::string StoredName(const std::filesystem::path& file, bool only_names) {
  if (only_names) return file.filename().string();
  std::string name = file.lexically_normal().string();
  while (name.rfind("../", 0) == 0) name.erase(0, 3);
  while (!name.empty() && name[0] == '/') name.erase(0, 1);
  return name;
}

}  // namespace

int main(int argc, char** argv) {
  TOptions options;
  std::string error;
  if (!ParseArguments(argc, argv, options, error)) {
    std::fprintf(stderr,
                 "velmora-rar: %s\nusage: velmora-rar mf [-ep1] [-y] [-s] [-m0..-m5] [-w<folder>] "
                 "<archive> [-x<mask>...] <files>...\n",
                 error.c_str());
    return kExitUsage;
  }

  std::vector<velmora::TRarStoredFile> stored;
  try {
    const auto files = CollectFiles(options);
    if (files.empty()) {
      std::fprintf(stderr, "velmora-rar: no files to add\n");
      return kExitNoFiles;
    }
    std::unique_ptr<velmora::TRarWriter> writer;
    try {
      writer = std::make_unique<velmora::TRarWriter>(options.archive, options.solid);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "velmora-rar: %s\n", e.what());
      return kExitCreate;
    }
    for (const auto& file : files)
      writer->AddFile(file.string(), StoredName(file, options.only_names));
    writer->Finish();
    stored = writer->Stored();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velmora-rar: %s; no file was deleted\n", e.what());
    return kExitFatal;
  }

  const auto problems = velmora::RemoveStoredFiles(stored);
  for (const auto& problem : problems) std::fprintf(stderr, "velmora-rar: %s\n", problem.c_str());
  return problems.empty() ? 0 : kExitWarning;
}
