#include "upload/scan_local_folder.hpp"

#include <algorithm>
#include <ctime>
#include <sys/stat.h>

#include "lib/directory.hpp"
#include "pelnara/base/result.hpp"
#include "pelnara/base/text.hpp"

namespace pelnara::upload {

namespace {

using nlohmann::json;

void scan_folder(const std::string& folder, const std::string& key, json& out) {
  auto names = lib::list_folder(folder);
  if (!names) return;
  auto files = json::array();
  std::vector<std::string> sub_folders;
  for (const auto& name : *names) {
    std::string child = lib::child_path(folder, name);
    struct stat own {};
    if (::lstat(child.c_str(), &own) == 0 && S_ISDIR(own.st_mode)) sub_folders.push_back(name);
    // Any entry with a photo extension counts, a folder named x.jpg included.
    if (!lib::is_photo_name(name)) continue;
    struct stat st {};
    if (::stat(child.c_str(), &st) != 0 || !base::utf8_validate(name)) continue;
    files.push_back({{"n", name},
                     {"s", static_cast<double>(st.st_size) / 1048576.0},
                     {"d", modification_date_text(static_cast<std::int64_t>(st.st_mtim.tv_sec))}});
  }
  if (!files.empty()) {
    std::string member = key.empty() ? "Root" : base::utf8_lossy(key);
    std::replace(member.begin(), member.end(), '\\', '/');
    out[member] = {{"count", files.size()}, {"files", std::move(files)}};
  }
  for (const auto& name : sub_folders)
    scan_folder(lib::child_path(folder, name), key.empty() ? name : key + "/" + name, out);
}

}  // namespace

std::string modification_date_text(std::optional<std::int64_t> seconds_since_epoch) {
  ::tzset();  // the zone in force now, even if TZ changed since the last call
  if (seconds_since_epoch) {
    std::time_t t = static_cast<std::time_t>(*seconds_since_epoch);
    std::tm local {};
    char buffer[32];
    if (::localtime_r(&t, &local) && std::strftime(buffer, sizeof buffer, "%d/%m/%Y", &local) > 0) return buffer;
  }
  return "--/--/----";
}

Result<json> scan_local_folder(const std::string& path) {
  auto out = json::object();
  struct stat st {};
  // The chosen folder may itself be a link; only links below it stay closed.
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return out;
  scan_folder(path, "", out);
  return out;
}

}  // namespace pelnara::upload
