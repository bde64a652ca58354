#include "lib/directory.hpp"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <utility>

#include "lib/unicode_case.hpp"
#include "pelnara/base/text.hpp"

namespace pelnara::lib {

std::string child_path(std::string_view folder, std::string_view name) {
  // An empty folder gives the bare name, as joining onto "" does; never "/name".
  std::string out(folder);
  if (!out.empty() && out.back() != '/' && out.back() != '\\') out += '/';
  out += name;
  return out;
}

tl::expected<std::vector<std::string>, int> list_folder(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return tl::unexpected(errno);
  std::vector<std::pair<std::string, std::string>> keyed;  // folded, raw
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) break;
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    keyed.emplace_back(case_fold(name), std::string(name));
  }
  ::closedir(dir);
  // Pairs compare by folded text, then raw bytes: "A.jpg" and "a.jpg" fold alike, so "A.jpg" comes
  // first.
  std::sort(keyed.begin(), keyed.end());
  std::vector<std::string> names;
  names.reserve(keyed.size());
  for (auto& [folded, raw] : keyed) names.push_back(std::move(raw));
  return names;
}

// "a.tar.gz" gives "gz", "a." an empty extension and ".png" none. The result is a view into `name`
// and must not outlive it.
std::optional<std::string_view> file_extension(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

std::string_view file_name(std::string_view path) {
  auto slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool is_photo_name(std::string_view name) {
  auto extension = file_extension(name);
  if (!extension || !base::utf8_validate(*extension)) return false;
  auto lower = to_lower_full(*extension);
  return lower == "jpg" || lower == "jpeg" || lower == "png";
}

}  // namespace pelnara::lib
