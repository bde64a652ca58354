/*
 * Decides whether a volume has room for a set of files plus a 30% margin. check_disk_space adds up
 * the file sizes, resolves the first path and asks the given provider for the free bytes there;
 * volume_free_bytes computes such a figure through a statvfs-like query. Verdicts, including a
 * lack of space, are returned as JSON with a status, while a failed free-space query is returned
 * as an error.
 */
#include "diskSizeCheck.hpp"

#include <cstdio>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include "pelnara/base/file_io.hpp"
#include "pelnara/base/result.hpp"

namespace pelnara::engine::disk {

namespace fs = std::filesystem;

Result<std::uint64_t> volume_free_bytes(const fs::path& path, const VolumeQuery& query) {
  // Climbs to the nearest existing ancestor, so a path yet to be created can be asked about: for
  // /data/new/out with only /data present, the third query answers.
  fs::path probe = path;
  for (;;) {
    struct statvfs st {};
    if (query(probe.c_str(), &st) == 0) {
      // f_bavail counts blocks open to unprivileged users, in units of f_frsize: 1000 blocks of
      // 4096 bytes give 4096000. Both are widened before multiplying.
      return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
    }
    // Saved at once, because later calls may overwrite errno.
    int error = errno;
    // The root has no relative part, so the climb ends there instead of repeating forever.
    if ((error != ENOENT && error != ENOTDIR) || !probe.has_relative_path()) {
      return fail("cannot query the free space of " + probe.string() + ": " + base::os_error_text(error));
    }
    probe = probe.parent_path();
  }
}

// Units are powers of 1024: 1610612736 bytes read "1.50 GB", and 524288 read "0.50 MB", as MB is
// the smallest unit.
std::string format_size(double bytes) {
  constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
  constexpr double kMiB = 1024.0 * 1024.0;
  char buf[64];
  if (bytes >= kGiB) {
    std::snprintf(buf, sizeof buf, "%.2f GB", bytes / kGiB);
  } else {
    std::snprintf(buf, sizeof buf, "%.2f MB", bytes / kMiB);
  }
  return buf;
}

Result<Json> check_disk_space(const std::vector<fs::path>& paths, const FreeSpaceProvider& free_space) {
  if (paths.empty()) return Json{{"status", "error"}, {"message", "No files to process"}};

  std::uint64_t total = 0;
  for (const auto& p : paths) {
    struct stat st {};
    // A file that cannot be queried adds nothing; the check fails below only when the whole sum is
    // 0.
    if (::stat(p.c_str(), &st) == 0) total += static_cast<std::uint64_t>(st.st_size);
  }
  if (total == 0) return Json{{"status", "error"}, {"message", "Files not found or 0 bytes size."}};

  const double needed = static_cast<double>(total) * 1.3;

  std::error_code ec;
  // Made absolute first, so that a climb through missing parents can end at the root.
  // weakly_canonical then follows symbolic links to the place where the file really lies and
  // tolerates a missing tail.
  fs::path first = fs::absolute(paths.front(), ec);
  if (ec) first = paths.front();
  fs::path resolved = fs::weakly_canonical(first, ec);
  if (ec) resolved = first.lexically_normal();
  auto free_bytes = free_space(resolved);
  if (!free_bytes) return fail(free_bytes.error());

  // long double holds every 64-bit count exactly, so the comparison is exact.
  const long double available = static_cast<long double>(*free_bytes);
  // Exactly enough passes. With 1000 bytes of files 1300 are needed, so 1200 free leaves a
  // shortfall of 100.
  if (available < static_cast<long double>(needed)) {
    return Json{{"status", "error"},
                {"message", "Insufficient Space (30% margin required)"},
                {"required_with_margin", format_size(needed)},
                {"actual_files_size", format_size(static_cast<double>(total))},
                {"available_now", format_size(static_cast<double>(*free_bytes))},
                {"shortfall", format_size(static_cast<double>(static_cast<long double>(needed) - available))}};
  }
  return Json{{"status", "success"},
              {"total_files_size", format_size(static_cast<double>(total))},
              {"safe_margin_kept", format_size(needed)},
              {"available_space", format_size(static_cast<double>(*free_bytes))}};
}

}  // namespace pelnara::engine::disk
