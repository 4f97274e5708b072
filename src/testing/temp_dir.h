#pragma once
// Test helper: a fresh directory under the system's temporary directory, removed with all it holds
// when its holder goes. Parallel copies of a test each get their own.
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace zr::testing {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "zr-test") {
    std::string t = (std::filesystem::temp_directory_path() / (std::string(prefix) + ".XXXXXX")).string();
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    path_ = std::move(t);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  std::string File(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

}  // namespace zr::testing
