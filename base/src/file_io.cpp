/*
 * Reads files whole and replaces files in one step. Every replacement here runs through
 * replace_atomically, which clears abandoned temporaries, lets a callback fill a new locked one
 * beside the target, sets its mode, syncs it and renames it into place. Someone opening the target
 * by name therefore gets the old content or the new, not a mixture. The public functions differ in
 * how they choose the target, the mode and the filler. System call failures come back as the
 * system's error text.
 */
#include "pelnara/base/file_io.hpp"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <vector>

#include <stdio.h>  // renameat2

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pelnara/base/crypto.hpp"
#include "pelnara/base/result.hpp"

namespace pelnara::base {

// ENOENT, for example, reads "No such file or directory (os error 2)".
std::string os_error_text(int error_number) {
  return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + ")";
}

// c_str() is read up to the first NUL, so a system call would otherwise act on a shorter path than
// the one given.
bool holds_nul(const std::filesystem::path& path) { return path.native().find('\0') != std::string::npos; }

Result<std::filesystem::path> private_temp_folder() {
  std::error_code ec;
  std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
  if (ec) temp = "/tmp";
  auto folder = temp / ("pelnara-" + std::to_string(::getuid()));
  // An existing name is accepted here because the folder is reused between runs; the check below
  // decides whether it will do.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail("cannot create " + folder.string() + ": " + os_error_text(errno));
  }
  struct stat st {};
  // lstat does not follow a symbolic link, so a link put under this name is refused. Any
  // permission for group or others is refused as well: 0755 & 0077 leaves 0055.
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
      (st.st_mode & 0077) != 0) {
    return fail(folder.string() + " is not a private folder of this user");
  }
  return folder;
}

// Goes on after short writes until all is written. On failure part of the content may be in the
// file, and the descriptor stays open for the caller to close.
Result<void> write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return pelnara::fail(os_error_text(errno));
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

namespace {
// This overload hides pelnara::fail in the rest of the namespace, which is why errors given as
// text use the qualified name.
tl::unexpected<std::string> fail(int err) { return pelnara::fail(os_error_text(err)); }
}  // namespace

namespace {

// Reads the descriptor to its end and closes it.
Result<std::string> read_to_end(int fd) {
  std::string out;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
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

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path) {
  if (holds_nul(path)) return pelnara::fail(std::string(kPathHoldsNul));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno);
  return read_to_end(fd);
}

Result<std::string> read_regular_file(const std::filesystem::path& path) {
  if (holds_nul(path)) return pelnara::fail(std::string(kPathHoldsNul));
  // Opened without waiting: a named pipe would block the open until a writer
  // comes.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(errno);
  struct stat st {};
  // Asks about the open descriptor, so the check and the read concern the same file even if the
  // path is renamed in between.
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return pelnara::fail(std::string(kNotRegularFile));
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return read_to_end(fd);
}

namespace {
constexpr std::string_view kTemporarySuffix = ".tmp";
constexpr std::size_t kTemporaryTagDigits = 12;
constexpr int kStaleAfterSeconds = 60;

// The writer's temporary for `name` is ".<name>.<12 hex digits>.tmp".
bool is_temporary_of(std::string_view entry, std::string_view name) {
  // Counts the name and the two dots round it: "a.txt" gives 7, and a full entry has 7 + 12 + 4 =
  // 23 characters.
  const std::size_t prefix = name.size() + 2;
  if (entry.size() != prefix + kTemporaryTagDigits + kTemporarySuffix.size()) return false;
  if (entry[0] != '.' || entry.substr(1, name.size()) != name || entry[prefix - 1] != '.') return false;
  if (!entry.ends_with(kTemporarySuffix)) return false;
  for (char c : entry.substr(prefix, kTemporaryTagDigits))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool older_than_stale_age(const struct stat& st) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // A file exactly 60 seconds old is not yet stale, nor is one with a time in the future.
  return st.st_mtim.tv_sec < now.tv_sec - kStaleAfterSeconds;
}

// Removes the temporaries of `name` that writers killed mid-write left in
// `folder`. A live writer holds its temporary locked, so only unlocked ones
// nobody has written for a minute go (the age covers the moment between a
// writer creating its temporary and locking it).
void remove_stale_temporaries(const std::filesystem::path& folder, std::string_view name) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  // Names are collected first so that nothing is deleted while the folder is being read.
  std::vector<std::string> candidates;
  while (const dirent* entry = ::readdir(dir))
    if (is_temporary_of(entry->d_name, name)) candidates.emplace_back(entry->d_name);
  const int dir_fd = ::dirfd(dir);
  for (const auto& candidate : candidates) {
    // O_NOFOLLOW makes a symbolic link fail to open, and O_NONBLOCK keeps a named pipe from
    // blocking the clean-up.
    int fd = ::openat(dir_fd, candidate.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    // `named` is looked up after the lock is held. If the name has meanwhile gone or come to mean
    // another file, device and inode do not match and nothing is removed.
    struct stat opened {};
    struct stat named {};
    if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && older_than_stale_age(opened) &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::fstatat(dir_fd, candidate.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        named.st_dev == opened.st_dev && named.st_ino == opened.st_ino)
      ::unlinkat(dir_fd, candidate.c_str(), 0);
    ::close(fd);
  }
  ::closedir(dir);
}

// Moves `from` to `to` unless `to` exists, in one step. File systems without
// RENAME_NOREPLACE get a hard link, which fails on an existing name as well.
bool rename_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  // Only these two codes lead to the fallback. For others, such as EEXIST, errno is left for the
  // caller to report.
  if (errno != EINVAL && errno != ENOSYS) return false;
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  ::unlink(from.c_str());
  return true;
}

// Fills a new temporary beside `target` through `fill`, syncs it and renames
// it over the target. The temporary stays locked until it is in place.
Result<void> replace_atomically(const std::filesystem::path& target_in, const AtomicWriteOptions& options,
                                const FileFill& fill) {
  if (holds_nul(target_in)) return pelnara::fail(std::string(kPathHoldsNul));
  std::filesystem::path target = target_in;
  // A rename would replace the link itself, so the file behind it becomes the target. canonical
  // needs an existing file, so a dangling link is an error here.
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
  // A bare "report.txt" has no parent path. The temporary has to be in the target's folder because
  // a rename cannot cross file systems.
  if (folder.empty()) folder = ".";
  const std::string name = target.filename().string();
  remove_stale_temporaries(folder, name);
  std::filesystem::path temp =
      folder / ("." + name + "." + hex_lower(random_bytes(kTemporaryTagDigits / 2)) + std::string(kTemporarySuffix));

  // O_EXCL refuses a name already taken, and 0600 keeps the content from other users until the
  // final mode is set.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(errno);
  // errno is passed in by value, before unlink and close can change it. The name is removed while
  // the lock is still held.
  auto abandon = [&](int err) {
    ::unlink(temp.c_str());
    ::close(fd);
    return fail(err);
  };
  if (::flock(fd, LOCK_EX) != 0) return abandon(errno);
  if (auto filled = fill(fd); !filled) {
    ::unlink(temp.c_str());
    ::close(fd);
    return filled;
  }
  // fchmod is not subject to the umask, so the file gets exactly `mode`.
  if (::fchmod(fd, mode) != 0) return abandon(errno);
  // Must come before the rename; otherwise a crash could leave the target name on a file whose
  // data never reached the disk.
  if (::fsync(fd) != 0) return abandon(errno);
  if (!options.replace_existing) {
    if (!rename_without_replacing(temp, target)) return abandon(errno);
  } else if (::rename(temp.c_str(), target.c_str()) != 0) {
    return abandon(errno);
  }
  // The data is synced: closing cannot lose it any more.
  ::close(fd);
  // Syncing the folder makes the rename itself durable. A failure here is not reported, as the new
  // file is already in place.
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}
}  // namespace

Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view content,
                               const AtomicWriteOptions& options) {
  return replace_atomically(target, options, [&](int fd) { return write_all(fd, content); });
}

// Gives the copy the permission bits of the source, taken from the open descriptor. A read error
// inside the filler abandons the temporary and leaves the target as it was.
Result<void> copy_file_atomic(const std::filesystem::path& source, const std::filesystem::path& target) {
  if (holds_nul(source) || holds_nul(target)) return pelnara::fail(std::string(kPathHoldsNul));
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(errno);
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    int err = errno;
    ::close(in);
    return fail(err);
  }
  auto copied =
      replace_atomically(target, {.mode = static_cast<mode_t>(st.st_mode & 07777)}, [&](int out) -> Result<void> {
        std::vector<char> buffer(1 << 20);
        for (;;) {
          ssize_t n = ::read(in, buffer.data(), buffer.size());
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) return fail(errno);
          if (n == 0) return {};
          if (auto written = write_all(out, std::string_view(buffer.data(), static_cast<std::size_t>(n))); !written)
            return written;
        }
      });
  ::close(in);
  return copied;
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
        // The value is octal: a umask of 0022 gives 0666 & ~0022 = 0644, which is also the answer
        // when no umask can be read.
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
Result<std::string> resolve_links(std::string path) {
  // The limit ends a cycle of links, which is then reported as ELOOP.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    // A path that does not exist is also an answer, so the caller can create it.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    // Some file systems report size 0 for a link, hence the fallback of 255. readlink adds no
    // terminator, so its result sets the final length.
    std::string link(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    ssize_t n = ::readlink(path.c_str(), link.data(), link.size());
    if (n < 0) return fail(errno);
    link.resize(static_cast<std::size_t>(n));
    if (link.empty()) return fail(ENOENT);
    // A relative link counts from the folder that holds it: /a/b pointing to c/d gives /a/c/d.
    if (link.front() != '/') {
      auto slash = path.rfind('/');
      link = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + link;
    }
    path = std::move(link);
  }
  return fail(ELOOP);
}
}  // namespace

// A path that stat cannot reach passes, since there is nothing to overwrite. The trial open
// neither truncates nor changes the file.
Result<void> check_writable(const std::filesystem::path& path) {
  if (holds_nul(path)) return pelnara::fail(std::string(kPathHoldsNul));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  // A rename needs write permission on the folder only, so without this open a read-only file
  // would be replaced. O_NONBLOCK avoids waiting for a reader on a named pipe.
  int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(errno);
  ::close(fd);
  if (!S_ISREG(st.st_mode)) return fail(EINVAL);
  return {};
}

Result<void> replace_user_file(const std::filesystem::path& path, std::string_view content) {
  return replace_user_file_with(path, [&](int fd) { return write_all(fd, content); });
}

// Links are resolved first, so the writability check, the kept mode and the temporary's folder all
// concern the real file.
Result<void> replace_user_file_with(const std::filesystem::path& path, const FileFill& fill) {
  if (holds_nul(path)) return pelnara::fail(std::string(kPathHoldsNul));
  auto target = resolve_links(path.string());
  if (!target) return pelnara::fail(target.error());
  if (auto writable = check_writable(*target); !writable) return writable;
  // The computed mode applies to a new file only; an existing one keeps its own.
  return replace_atomically(*target, {.mode = new_file_mode(), .keep_existing_mode = true}, fill);
}

}  // namespace pelnara::base
