// Temporary folders and file helpers for the local command tests.
#pragma once
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace pelnara::testing {

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pelnara-local-XXXXXX").string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    path_ = ::mkdtemp(buffer.data());
  }
  ~TempFolder() {
    for (const auto& p : immutable_) set_immutable(p, false);
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str(const std::string& relative = "") const {
    return relative.empty() ? path_.string() : (path_ / relative).string();
  }

  // Makes a file unwritable even for root; false when the file system or the
  // process cannot set the flag.
  bool make_immutable(const std::filesystem::path& p) {
    if (!set_immutable(p, true)) return false;
    immutable_.push_back(p);
    return true;
  }

  static bool set_immutable(const std::filesystem::path& p, bool on) {
    int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
  }

 private:
  std::filesystem::path path_;
  std::vector<std::filesystem::path> immutable_;
};

// A file that a plain write cannot replace: read-only for a normal user,
// immutable for root. False (and the test should skip) when neither works.
inline bool make_unwritable(TempFolder& folder, const std::filesystem::path& p) {
  if (::geteuid() != 0) {
    std::filesystem::permissions(p, std::filesystem::perms::owner_read | std::filesystem::perms::group_read);
    return true;
  }
  return folder.make_immutable(p);
}

inline constexpr const char* kNoUnwritableFile =
    "running as root on a file system without the immutable attribute: no file here is unwritable";

inline void write_text(const std::filesystem::path& p, const std::string& content) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace pelnara::testing
