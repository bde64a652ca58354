// Private temporary folders for tests, removed with everything in them.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "pelnara/testing/scoped_env.hpp"

namespace pelnara::testing {

// A fresh folder (mode 0700) under the system's temporary folder, or under
// `parent` (for a Unix socket, whose path must stay short: "/tmp").
class TempFolder {
 public:
  TempFolder();
  explicit TempFolder(const std::filesystem::path& parent);
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str(const std::string& relative = "") const {
    return relative.empty() ? path_.string() : (path_ / relative).string();
  }

  // Makes a file unwritable even for root; false when the file system or the
  // process cannot set the flag. The flag is cleared before the folder goes.
  bool make_immutable(const std::filesystem::path& p);
  static bool set_immutable(const std::filesystem::path& p, bool on);

 private:
  std::filesystem::path path_;
  std::vector<std::filesystem::path> immutable_;
};

// A file that a plain write cannot replace: read-only for a normal user,
// immutable for root. False (and the test should skip) when neither works.
bool make_unwritable(TempFolder& folder, const std::filesystem::path& p);

inline constexpr const char* kNoUnwritableFile =
    "running as root on a file system without the immutable attribute: no file here is unwritable";

// APPDATA pointed at a fresh folder for the test's life.
class TempAppData : public TempFolder {
 public:
  TempAppData() { env_.set("APPDATA", str()); }

  const std::filesystem::path& root() const { return path(); }
  std::filesystem::path app_folder() const { return path() / "com.pelnara.studio"; }

 private:
  ScopedEnv env_;
};

}  // namespace pelnara::testing
