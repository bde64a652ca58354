#include "lib/file_replace.hpp"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "pelnara/base/file_io.hpp"

namespace pelnara::lib {

namespace {

// The umask read without changing it (umask(2) would race other threads).
mode_t new_file_mode() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) {
      try {
        return 0666 & ~static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
      } catch (const std::exception&) {
        break;
      }
    }
  }
  return 0644;
}

// Where the bytes land: the final target of a chain of symbolic links (the
// last of which may dangle, as a plain write would then create it).
std::string resolve_target(const std::string& path) {
  std::filesystem::path current = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current.string();
    std::error_code ec;
    auto link = std::filesystem::read_symlink(current, ec);
    if (ec) return path;
    current = link.is_absolute() ? link : current.parent_path() / link;
  }
  return path;  // a loop: the atomic write reports it
}

}  // namespace

tl::expected<void, std::string> check_writable(const std::string& path) {
  // access() also reports immutable files, which even root cannot write.
  if (::access(path.c_str(), F_OK) == 0 && ::access(path.c_str(), W_OK) != 0)
    return tl::unexpected(base::os_error_text(errno));
  return {};
}

tl::expected<void, std::string> replace_file(const std::string& path, std::string_view content) {
  const std::string target = resolve_target(path);
  if (auto writable = check_writable(target); !writable) return writable;
  base::AtomicWriteOptions options;
  options.mode = new_file_mode();
  options.keep_existing_mode = true;
  options.follow_symlink = true;
  return base::write_file_atomic(target, content, options);
}

}  // namespace pelnara::lib
