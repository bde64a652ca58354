/*
 * Copies the photos marked as selected in the upload database into a "Selected" folder beside each
 * original. The project folder is indexed by normalised relative path, then each row's s3_path is
 * cut into segments and looked up under the same normalisation. Rows without a local match are
 * passed over, while a failed copy ends the run and leaves the earlier copies in place.
 */
#include "extract_selected_images/copy_selected_images.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sys/stat.h>
#include <vector>

#include "lib/directory.hpp"
#include "lib/unicode_case.hpp"
#include "pelnara/base/app_data.hpp"
#include "pelnara/base/file_io.hpp"
#include "pelnara/base/result.hpp"
#include "pelnara/base/sqlite.hpp"
#include "pelnara/base/text.hpp"

namespace pelnara::extract_selected_images {

namespace {

using nlohmann::json;

// read_selected_rows reads these columns by position (0, 1, 2), so their order must change
// together with it.
constexpr const char* kSelectedQuery =
    "SELECT file_name, s3_path, selected FROM file_uploads_v4 WHERE selected = 1 AND s3_path IS NOT NULL";
constexpr std::chrono::milliseconds kBusyTimeout{5000};

// Depth first, each entry before its contents; links to folders are not
// entered, but a link to a file is indexed like the file.
void index_folder(const std::string& folder, const std::string& relative, LocalFileIndex& index) {
  // A folder that cannot be listed adds nothing to the index and does not fail the run.
  auto names = lib::list_folder(folder);
  if (!names) return;
  for (const auto& name : *names) {
    std::string child = lib::child_path(folder, name);
    std::string child_relative = relative.empty() ? name : relative + "/" + name;
    struct stat own {};
    // lstat describes the entry itself, stat the target of a link. The descent below relies on
    // lstat, since a link to a parent folder would otherwise recurse without end.
    if (::lstat(child.c_str(), &own) != 0) continue;
    struct stat target {};
    // The key is folded but the value keeps the real path for opening the file. Names that differ
    // only in case share a key, and the one visited later wins.
    if (::stat(child.c_str(), &target) == 0 && S_ISREG(target.st_mode))
      index[normalize_path_key(base::utf8_lossy(child_relative))] = child;
    if (S_ISDIR(own.st_mode)) index_folder(child, child_relative, index);
  }
}

// Empty segments are dropped, so "a//b\c/" gives a, b, c.
std::vector<std::string> split_segments(std::string_view path) {
  std::vector<std::string> segments;
  std::string current;
  for (char c : path) {
    if (c == '/' || c == '\\') {
      if (!current.empty()) segments.push_back(std::move(current));
      // A moved-from string has an unspecified value; clear makes it empty for the next segment.
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) segments.push_back(std::move(current));
  return segments;
}

// Gives an empty text when first is at or past the end.
std::string join_from(const std::vector<std::string>& segments, std::size_t first) {
  std::string out;
  for (std::size_t i = first; i < segments.size(); ++i) {
    if (i > first) out += '/';
    out += segments[i];
  }
  return out;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  auto lower = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

struct SelectedRow {
  std::optional<std::string> file_name;
  std::optional<std::string> s3_path;
};

// A nullable text column; false when the value is of another type or not UTF-8.
bool read_text(const base::sqlite::Value& value, std::optional<std::string>& out) {
  if (std::holds_alternative<std::nullptr_t>(value)) return true;
  const auto* text = std::get_if<std::string>(&value);
  if (!text || !base::utf8_validate(*text)) return false;
  out = *text;
  return true;
}

Result<std::vector<SelectedRow>> read_selected_rows(const std::filesystem::path& database_file) {
  auto db = base::sqlite::Connection::open(database_file, kBusyTimeout);
  if (!db) return fail(db.error());
  auto statement = db->prepare(kSelectedQuery);
  if (!statement) return fail(statement.error());

  std::vector<SelectedRow> rows;
  // Any failure while stepping ends the collection; the rows so far stand.
  while (statement->step().value_or(false)) {
    SelectedRow row;
    if (!read_text(statement->column(0), row.file_name) || !read_text(statement->column(1), row.s3_path)) continue;
    const auto selected_value = statement->column(2);
    // SQL also accepts a real 1.0 as equal to 1; a row whose value is not held as an integer is
    // skipped here.
    const auto* selected = std::get_if<std::int64_t>(&selected_value);
    if (!selected || *selected < INT32_MIN || *selected > INT32_MAX) continue;
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

std::vector<std::string_view> shared_table_statements() { return {kSelectedQuery}; }

// Index keys and lookups must both pass through here to meet. Backslashes are turned first so that
// the trimming sees one kind of separator: "\Day1\A.JPG" becomes "day1/a.jpg". Doubled separators
// inside the path stay.
std::string normalize_path_key(std::string_view path) {
  std::string key(path);
  std::replace(key.begin(), key.end(), '\\', '/');
  auto first = key.find_first_not_of('/');
  if (first == std::string::npos) return "";
  key = key.substr(first, key.find_last_not_of('/') - first + 1);
  return lib::to_lower_full(key);
}

LocalFileIndex build_local_file_index(const std::string& project_folder) {
  LocalFileIndex index;
  index_folder(project_folder, "", index);
  return index;
}

std::optional<std::string> match_selected_photo(const LocalFileIndex& index, std::string_view project_folder_name,
                                                std::string_view s3_path) {
  auto segments = split_segments(s3_path);
  // The first segment is not part of the local path, so a single segment leaves nothing to look
  // up.
  if (segments.size() < 2) return std::nullopt;
  // The first segment names the client and the event; the local folder that
  // was uploaded may or may not be the chosen project folder.
  std::string tail = join_from(segments, 1);
  // With "client/Wedding/Day1/a.jpg" and the project folder "wedding", the candidate is
  // "Day1/a.jpg" and the tail "Wedding/Day1/a.jpg". The tail is still tried second, for a project
  // folder that holds a subfolder of its own name.
  std::string candidate = ascii_iequal(project_folder_name, segments[1]) ? join_from(segments, 2) : tail;
  for (const auto& path : {candidate, tail}) {
    if (auto it = index.find(normalize_path_key(path)); it != index.end()) return it->second;
  }
  return std::nullopt;
}

Result<json> copy_selected_images(const std::string& project_root, const std::filesystem::path& database_file,
                                  const EventSink& emit) {
  // realpath allocates the result with malloc, hence the free deleter. It also removes "..", links
  // and a trailing slash, so that filename() below yields the folder's real name.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(project_root.c_str(), nullptr), &std::free);
  if (!resolved) return fail(base::os_error_text(errno));
  const std::string root(resolved.get());
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return fail("Project folder exist nahi karta ya folder nahi hai");

  // Built before the first copy, so files written by this run are not in it.
  const LocalFileIndex index = build_local_file_index(root);
  // All rows are read and the connection is closed before copying starts, so a long copy does not
  // keep the database open.
  auto rows = read_selected_rows(database_file);
  if (!rows) return fail(rows.error());

  std::string project_name = std::filesystem::path(root).filename().string();
  // No segment is ever empty, so an empty name matches none and the lookup uses the tail alone.
  if (!base::utf8_validate(project_name)) project_name.clear();

  const auto total = rows->size();
  for (std::size_t i = 0; i < total; ++i) {
    const SelectedRow& row = (*rows)[i];
    // Sent before the row is checked, so skipped rows count too: three rows report 1, 2 and 3 of
    // 3.
    try {
      emit(kProgressEvent, json{{"current", i + 1}, {"total", total}, {"file", row.file_name.value_or("unknown")}});
    } catch (...) {
      // A page that cannot be told does not stop the copy.
    }
    if (!row.s3_path) continue;
    auto matched = match_selected_photo(index, project_name, *row.s3_path);
    if (!matched) continue;
    std::filesystem::path source(*matched);
    // A source root/Day1/a.jpg is copied to root/Day1/Selected/a.jpg; a "Selected" folder that
    // already exists is no error.
    auto selected_folder = source.parent_path() / "Selected";
    std::error_code ec;
    std::filesystem::create_directories(selected_folder, ec);
    if (ec) return fail(base::os_error_text(ec.value()));
    // An earlier copy is replaced whole, never left half written.
    if (auto copied = base::copy_file_atomic(source, selected_folder / source.filename()); !copied)
      return fail(copied.error());
  }
  // Success is a JSON null, also when no row was selected or matched.
  return nullptr;
}

Result<json> copy_selected_images(const std::string& project_root, const EventSink& emit) {
  auto database = base::database_path();
  if (!database) return fail("The application-data folder is unknown");
  return copy_selected_images(project_root, *database, emit);
}

}  // namespace pelnara::extract_selected_images
