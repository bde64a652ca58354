/*
 * Unpacks an update package into a scratch folder beside the install tree and swaps the result in
 * by renaming. The order is StagingArea::create, unpack, then swap_into; the destructor removes
 * the scratch folder. Lying beside the tree normally keeps it on the same file system, which
 * rename needs. Entry names and link targets are checked before an entry is written, and
 * libarchive's own link checks apply on top. Nothing touches the install tree until swap_into.
 */
#include "install.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pelnara/base/file_io.hpp"
#include "pelnara/base/result.hpp"

namespace fs = std::filesystem;

namespace pelnara::updater {
namespace {

struct ReadDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};

// For a tree folder named app this gives ".app.update-". create uses it both to name its folder
// and to find old ones.
std::string staging_prefix(const fs::path& tree) { return "." + tree.filename().string() + ".update-"; }

// The entry's path as components, "." and empty ones dropped; nothing when
// it is absolute or climbs with "..".
std::optional<std::vector<std::string>> safe_components(std::string_view path) {
  if (path.empty() || path.front() == '/') return std::nullopt;
  std::vector<std::string> parts;
  while (true) {
    auto slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    // Refused wherever it stands, even in "a/../b", which would end up inside.
    if (part == "..") return std::nullopt;
    // "./a//b/" gives the two components a and b.
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

// A relative link target that stays inside the tree: ".." only at its start
// (the link's folder is a real folder chain, so those climbs are exact) and
// no higher than the tree. A ".." after a component could climb out of
// wherever an earlier link leads.
bool link_stays_inside(const std::vector<std::string>& link_path, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  // The number of folders between the tree's root and the link. For a link at lib/x/link it is 2,
  // so "../../a" counts down to 0 and passes, while "../../../a" reaches -1 and is refused.
  long depth = static_cast<long>(link_path.size()) - 1;
  bool descending = false;
  while (true) {
    auto slash = target.find('/');
    std::string_view part = target.substr(0, slash);
    if (part == "..") {
      // Once a named component has been seen, a later ".." is refused, so "a/../b" fails even at a
      // sufficient depth.
      if (descending || --depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      descending = true;
    }
    if (slash == std::string_view::npos) break;
    target.remove_prefix(slash + 1);
  }
  return true;
}

Result<void> copy_data(archive* in, archive* out, const std::string& name) {
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  while (true) {
    int r = archive_read_data_block(in, &block, &size, &offset);
    if (r == ARCHIVE_EOF) return {};
    if (r != ARCHIVE_OK) return fail("cannot read " + name + " from the package: " + archive_error_string(in));
    // The offset is passed along because blocks of a sparse file may leave gaps between them. The
    // block belongs to the reader and is valid only until the next read.
    if (archive_write_data_block(out, block, size, offset) != ARCHIVE_OK)
      return fail("cannot write " + name + ": " + archive_error_string(out));
  }
}

}  // namespace

fs::path relaunch_target(const fs::path& install_tree) { return install_tree / kProgramName; }

// Writes straight into dest, and a failure leaves the entries unpacked so far. The caller has to
// discard the folder, as StagingArea does with its own.
Result<void> unpack_package(const fs::path& package, const fs::path& dest) {
  std::error_code ec;
  // Links in the destination's own path would trip the link checks below.
  fs::path root = fs::canonical(dest, ec);
  if (ec) return fail("cannot open " + dest.string() + ": " + ec.message());

  std::unique_ptr<archive, ReadDeleter> in(archive_read_new());
  std::unique_ptr<archive, WriteDeleter> out(archive_write_disk_new());
  if (!in || !out) return fail(std::string("out of memory"));
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  // Absolute paths cannot be refused by the library here, since every entry
  // is rewritten under the destination; the entry's own name is checked below.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  if (archive_read_open_filename(in.get(), package.c_str(), 1 << 16) != ARCHIVE_OK)
    return fail(std::string("cannot open the package: ") + archive_error_string(in.get()));

  bool first = true;
  while (true) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK)
      return fail(std::string("package is not a readable gzip'd tar: ") + archive_error_string(in.get()));
    if (first) {
      first = false;
      // The tar reader also takes uncompressed archives, so the gzip layer has to be asked for
      // explicitly.
      if (archive_filter_code(in.get(), 0) != ARCHIVE_FILTER_GZIP)
        return fail(std::string("package is not gzip-compressed"));
    }
    const char* raw_name = archive_entry_pathname(entry);
    if (raw_name == nullptr) return fail(std::string("package has an entry without a name"));
    // A copy, because archive_entry_set_pathname below replaces the entry's own string and the
    // later error texts still need the original name.
    std::string name = raw_name;
    auto parts = safe_components(name);
    if (!parts) return fail("package entry leaves the install tree: " + name);
    if (parts->empty()) continue;  // the tree's own "./" entry

    auto type = archive_entry_filetype(entry);
    // Tested before the file type, since a tar hard link names another entry by its path from the
    // archive's root. Its target is therefore checked like an entry name and moved under root. A
    // symbolic link's target is relative to the link's folder and is kept as written.
    if (const char* hardlink = archive_entry_hardlink(entry)) {
      auto target = safe_components(hardlink);
      if (!target || target->empty()) return fail("package entry links out of the install tree: " + name);
      archive_entry_set_hardlink(entry, (root / join(*target)).c_str());
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (target == nullptr || !link_stays_inside(*parts, target))
        return fail("package entry links out of the install tree: " + name);
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return fail("package entry is neither a file, a folder nor a link: " + name);
    }
    // Drops the setuid, setgid and sticky bits: 04755 becomes 0755.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
    archive_entry_set_pathname(entry, (root / join(*parts)).c_str());

    // An entry whose path leads through a symbolic link unpacked earlier fails here, by the
    // SECURE_SYMLINKS option.
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK)
      return fail("cannot unpack " + name + ": " + archive_error_string(out.get()));
    // Folders, links and empty files carry no data to copy.
    if (archive_entry_size(entry) > 0) {
      if (auto ok = copy_data(in.get(), out.get(), name); !ok) return ok;
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK)
      return fail("cannot unpack " + name + ": " + archive_error_string(out.get()));
  }
  // Still true only when the archive had no entry at all; a lone "./" entry is enough to clear it.
  if (first) return fail(std::string("package is empty"));
  // Has to be checked, because libarchive puts off some folder permissions and times until the
  // close.
  if (archive_write_close(out.get()) != ARCHIVE_OK)
    return fail(std::string("cannot finish unpacking: ") + archive_error_string(out.get()));
  return {};
}

// Don't call this while another StagingArea for the same tree is in use: its folder carries the
// same prefix and would be removed as a leftover.
Result<StagingArea> StagingArea::create(const fs::path& install_tree) {
  std::error_code ec;
  fs::path parent = install_tree.parent_path();
  std::string prefix = staging_prefix(install_tree);
  // Leftovers of an interrupted run hold a whole package and tree.
  for (const auto& item : fs::directory_iterator(parent, ec)) {
    if (item.path().filename().string().starts_with(prefix)) fs::remove_all(item.path(), ec);
  }
  std::string pattern = (parent / (prefix + "XXXXXX")).string();
  // mkdtemp writes the chosen name over the X characters in place, so pattern holds the real path
  // afterwards. The name is unused, so a leftover that could not be removed does not get in the
  // way.
  if (::mkdtemp(pattern.data()) == nullptr)
    return fail("cannot create a folder beside the install tree: " + base::os_error_text(errno));
  return StagingArea(fs::path(pattern));
}

StagingArea::~StagingArea() {
  // An empty path marks an object that was moved from and owns no folder.
  if (dir_.empty()) return;
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

// A moved-from path has an unspecified value, so it is cleared explicitly. Otherwise both objects
// could delete the same folder.
StagingArea::StagingArea(StagingArea&& other) noexcept : dir_(std::move(other.dir_)) { other.dir_.clear(); }

Result<void> StagingArea::unpack(const fs::path& package) const {
  fs::path tree = new_tree();
  // mkdir fails if the folder exists, so a second unpack on the same area is refused and cannot
  // mix two packages.
  if (::mkdir(tree.c_str(), 0755) != 0)
    return fail("cannot create " + tree.string() + ": " + base::os_error_text(errno));
  if (auto ok = unpack_package(package, tree); !ok) return ok;
  fs::path program = relaunch_target(tree);
  std::error_code ec;
  // Checked before a swap can happen. is_regular_file follows links, so a link to a regular file
  // also passes.
  if (!fs::is_regular_file(program, ec) || ::access(program.c_str(), X_OK) != 0)
    return fail("package holds no executable " + std::string(kProgramName));
  return {};
}

// Expects a tree that unpack has accepted. After the exchange the old tree lies at new_tree()'s
// path; after the fallback it lies in "old" under dir_, where the destructor removes it.
Result<void> StagingArea::swap_into(const fs::path& install_tree) const {
  fs::path fresh = new_tree();
  std::error_code ec;
  // The tree keeps its own folder's permissions.
  auto perms = fs::status(install_tree, ec).permissions();
  if (ec) return fail("cannot read the install tree: " + ec.message());
  fs::permissions(fresh, perms, ec);
  if (ec) return fail("cannot set the new tree's permissions: " + ec.message());

  // One atomic exchange where the file system has it, so the tree is never
  // missing; otherwise aside and in, putting the old one back on failure.
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, install_tree.c_str(), RENAME_EXCHANGE) == 0) return {};
  // These codes mean that the kernel or the file system does not offer the exchange. With other
  // codes nothing has been moved, and the fallback is not tried.
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
    return fail("cannot swap in the new tree: " + base::os_error_text(errno));
  fs::path aside = dir_ / "old";
  // From here until the next rename succeeds, the install path does not exist.
  if (::rename(install_tree.c_str(), aside.c_str()) != 0)
    return fail("cannot move the old tree aside: " + base::os_error_text(errno));
  if (::rename(fresh.c_str(), install_tree.c_str()) != 0) {
    // Taken before the rename back, which may overwrite errno.
    std::string why = base::os_error_text(errno);
    ::rename(aside.c_str(), install_tree.c_str());
    return fail("cannot move the new tree in: " + why);
  }
  return {};
}

}  // namespace pelnara::updater
