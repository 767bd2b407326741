#pragma once
// A temporary directory removed with everything in it when the test ends.
// Shared by the tests of every folder.

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace velk::platform {

class TempDir {
 public:
  TempDir() : TempDir(std::filesystem::temp_directory_path()) {}
  // One inside `parent` instead of the temporary directory.
  explicit TempDir(const std::filesystem::path& parent) {
    std::string tmpl = (parent / "velk-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace velk::platform
