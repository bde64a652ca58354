#include "pelnara/testing/temp_folder.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <stdexcept>

namespace pelnara::testing {

TempFolder::TempFolder() : TempFolder(std::filesystem::temp_directory_path()) {}

TempFolder::TempFolder(const std::filesystem::path& parent) {
  std::string pattern = (parent / "pelnara-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
  path_ = pattern;
}

TempFolder::~TempFolder() {
  // An immutable file cannot be unlinked even by root, so this must precede remove_all.
  for (const auto& p : immutable_) set_immutable(p, false);
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

bool TempFolder::make_immutable(const std::filesystem::path& p) {
  if (!set_immutable(p, true)) return false;
  immutable_.push_back(p);
  return true;
}

bool TempFolder::set_immutable(const std::filesystem::path& p, bool on) {
  int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    // Changes one bit of the flags just read, so the file's other attributes survive.
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

bool make_unwritable(TempFolder& folder, const std::filesystem::path& p) {
  // Root bypasses permission bits, so only other users can rely on mode 0440.
  if (::geteuid() != 0) {
    std::filesystem::permissions(p, std::filesystem::perms::owner_read | std::filesystem::perms::group_read);
    return true;
  }
  return folder.make_immutable(p);
}

}  // namespace pelnara::testing
