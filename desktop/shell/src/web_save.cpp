/*
 * Sorts each navigation of a restricted web view and moves a finished download from its temporary
 * folder to the place the user picks. judge_navigation decides by the prefix of the URI; for an
 * https link the decision waits for the answer's MIME type, which is_saved_response tests.
 * save_download deletes the whole parent directory of the file it is given, so that file must lie
 * directly in a folder made for it alone by make_download_folder.
 */
#include "web_save.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <system_error>

#include "core_app.hpp"
#include "pelnara/base/file_io.hpp"
#include "pelnara/shell/plugins.hpp"

namespace pelnara::shell::detail {

namespace {

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  return std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
    // tolower is undefined for negative values, which a plain char can hold, hence the casts.
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
}

void remove_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
}

}  // namespace

NavigationVerdict judge_navigation(std::string_view uri, bool link_click) {
  if (is_local_page_url(uri)) return NavigationVerdict::Allow;
  // Pages of the program have already passed, clicked or not; from here on a navigation without a
  // click is refused, whatever its scheme.
  if (!link_click) return NavigationVerdict::Refuse;
  if (starts_with_nocase(uri, "data:image/")) return NavigationVerdict::Save;
  if (starts_with_nocase(uri, "https://")) return NavigationVerdict::JudgeResponse;
  return NavigationVerdict::Refuse;
}

bool is_saved_response(std::string_view mime_type) { return starts_with_nocase(mime_type, "image/"); }

std::string proposed_file_name(std::string_view suggested) {
  // Both separators count, so "a/b\c.png" gives "c.png". A name that ends in a separator leaves an
  // empty string.
  auto slash = suggested.find_last_of("/\\");
  std::string name(slash == std::string_view::npos ? suggested : suggested.substr(slash + 1));
  // No control characters, and no name that is only dots.
  name.erase(std::remove_if(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }),
             name.end());
  // all_of is true for an empty range, so an empty name becomes "download" too.
  if (std::all_of(name.begin(), name.end(), [](char c) { return c == '.' || c == ' '; })) return "download";
  return name;
}

Result<std::filesystem::path> make_download_folder() {
  std::error_code ec;
  auto base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string pattern = (base / "pelnara-download-XXXXXX").string();
  // mkdtemp replaces the six X's in place, so pattern holds the real path afterwards.
  if (!::mkdtemp(pattern.data())) {
    std::error_code err(errno, std::system_category());
    return fail("cannot make a download folder: " + err.message());
  }
  return std::filesystem::path(pattern);
}

void save_download(App& app, const std::filesystem::path& file, const std::string& suggested,
                   const std::string& owner_label, SaveDone done) {
  FileDialogRequest request;
  request.kind = FileDialogRequest::Kind::Save;
  request.default_path = proposed_file_name(suggested);
  request.owner = owner_label;
  auto folder = file.parent_path();
  pick(app, std::move(request), [file, folder, done = std::move(done)](Result<DialogAnswer> answer) {
    // Starts as success without a path, which is what a cancelled or empty answer leaves standing.
    Result<std::optional<std::filesystem::path>> outcome = std::optional<std::filesystem::path>();
    if (!answer) {
      outcome = fail(answer.error());
    } else if (*answer && !(*answer)->empty()) {
      auto target = (*answer)->front();
      if (auto copied = base::copy_file_atomic(file, target); !copied) outcome = fail(copied.error());
      else outcome = std::optional<std::filesystem::path>(target);
    }
    // Must follow the copy, because the source file lies in this folder.
    remove_folder(folder);
    done(std::move(outcome));
  });
}

}  // namespace pelnara::shell::detail
