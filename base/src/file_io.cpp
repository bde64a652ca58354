#include "pelnara/base/file_io.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pelnara/base/crypto.hpp"

namespace pelnara::base {

std::string os_error_text(int error_number) {
  return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + ")";
}

namespace {
tl::unexpected<std::string> fail(int err) { return tl::unexpected(os_error_text(err)); }

bool write_all(int fd, std::string_view content) {
  const char* p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}
}  // namespace

tl::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno);
  std::string out;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(err);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

tl::expected<void, std::string> write_file_atomic(const std::filesystem::path& target_in,
                                                  std::string_view content,
                                                  const AtomicWriteOptions& options) {
  std::filesystem::path target = target_in;
  if (options.follow_symlink) {
    std::error_code ec;
    if (std::filesystem::is_symlink(target, ec)) {
      auto resolved = std::filesystem::canonical(target, ec);
      if (ec) return fail(ec.value());
      target = resolved;
    }
  }
  mode_t mode = options.mode;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    if (options.keep_existing_mode) mode = st.st_mode & 07777;
  }
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  auto suffix = hex_lower(random_bytes(6));
  std::filesystem::path temp = folder / ("." + target.filename().string() + "." + suffix + ".tmp");

  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(errno);
  auto abandon = [&](int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    return fail(err);
  };
  if (!write_all(fd, content)) return abandon(errno);
  if (::fchmod(fd, mode) != 0) return abandon(errno);
  if (::fsync(fd) != 0) return abandon(errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return fail(err);
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return fail(err);
  }
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

namespace {
// The mode a plain write gives a new file. The umask is read without
// changing it (umask(2) would race other threads).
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

// The file a plain write through this path reaches, following symbolic links
// (also a dangling last one, whose target a plain write would create).
tl::expected<std::string, std::string> resolve_links(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::string link(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    ssize_t n = ::readlink(path.c_str(), link.data(), link.size());
    if (n < 0) return fail(errno);
    link.resize(static_cast<std::size_t>(n));
    if (link.empty()) return fail(ENOENT);
    if (link.front() != '/') {
      auto slash = path.rfind('/');
      link = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + link;
    }
    path = std::move(link);
  }
  return fail(ELOOP);
}
}  // namespace

tl::expected<void, std::string> check_writable(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(errno);
  ::close(fd);
  if (!S_ISREG(st.st_mode)) return fail(EINVAL);
  return {};
}

tl::expected<void, std::string> replace_user_file(const std::filesystem::path& path, std::string_view content) {
  auto target = resolve_links(path.string());
  if (!target) return tl::unexpected(target.error());
  if (auto writable = check_writable(*target); !writable) return writable;
  return write_file_atomic(*target, content, {.mode = new_file_mode(), .keep_existing_mode = true});
}

}  // namespace pelnara::base
