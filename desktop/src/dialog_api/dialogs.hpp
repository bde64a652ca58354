// universal_dialog and select_folder: the system's file dialogs as commands.
// universal_dialog lifts the main window's always-on-top state while its
// dialog is open, so the dialog is not hidden behind the main window.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pelnara/base/result.hpp"
#include "pelnara/shell/app.hpp"
#include "pelnara/shell/file_dialog.hpp"

namespace pelnara::dialog_api {

inline constexpr const char* kWindowNotFound = "Window not found";

enum class DialogMode { SingleFile, MultipleFiles, Folder };

// "singleFile", "multipleFiles" or "folder", exactly; otherwise the reader's
// mismatch text (which the command wraps in the invalid-args text).
Result<DialogMode> parse_dialog_mode(std::string_view text);

// The dialog universal_dialog shows: one filter of the given extensions
// (named filterName, or "Files"), or else the default "Images" filter; a
// folder dialog has none.
shell::FileDialogRequest universal_request(DialogMode mode, const std::optional<std::string>& filter_name,
                                           const std::optional<std::vector<std::string>>& extensions);

// Null on cancel, otherwise an array of the chosen paths.
Result<nlohmann::json> universal_dialog(shell::App& app, DialogMode mode, const std::optional<std::string>& filter_name,
                                        const std::optional<std::vector<std::string>>& extensions);
// The chosen folder's path, or null; never fails.
nlohmann::json select_folder(shell::App& app);

}  // namespace pelnara::dialog_api
