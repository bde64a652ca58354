// What a web view may load in a window that keeps to the program's pages
// (WindowOptions::own_pages_only, the main window), and how a download of a
// page is saved: such a window stays on the program's own pages, and a picture
// that a page hands out as a download (WebKit navigates to a link of another
// origin instead of downloading it) is saved where the user chooses through
// the dialog plug-in's save dialog.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "pelnara/shell/app.hpp"

namespace pelnara::shell::detail {

enum class NavigationVerdict {
  Allow,         // a page of the program
  Refuse,        // anywhere else
  Save,          // a picture held in the link itself
  JudgeResponse  // a link to an https address: saved when it answers a picture, else refused
};

// `link_click` is a click on a link (also one a page script clicks).
NavigationVerdict judge_navigation(std::string_view uri, bool link_click);

// For JudgeResponse: whether the answer is a picture to save.
bool is_saved_response(std::string_view mime_type);

// The file name the save dialog proposes for WebKit's suggested name: its
// last path part, or "download" when nothing usable is left.
std::string proposed_file_name(std::string_view suggested);

// A private folder (0700, unique) for one download's bytes.
Result<std::filesystem::path> make_download_folder();

// Asks where to save the finished download in `file` (inside a folder of
// make_download_folder) and copies it there atomically; the download's folder
// is removed in every case. done gets the saved path, nothing when the user
// cancelled, or the error text.
using SaveDone = std::function<void(Result<std::optional<std::filesystem::path>>)>;
void save_download(App& app, const std::filesystem::path& file, const std::string& suggested,
                   const std::string& owner_label, SaveDone done);

}  // namespace pelnara::shell::detail
