/*
 * Builds requests for the system's file dialogs, shows them through the shell and turns the
 * answers into JSON for the page. A request is derived from the mode and filters first, then a
 * blocking call waits for the user, and the chosen paths are converted last.
 */
#include "dialog_api/dialogs.hpp"

#include "pelnara/shell/plugins.hpp"

namespace pelnara::dialog_api {

namespace {

using Json = nlohmann::json;
using shell::FileDialogRequest;

constexpr const char* kMainLabel = "main";

// Cancel becomes JSON null rather than an empty array, so the page can tell the two apart.
Json paths_json(const shell::DialogAnswer& answer) {
  if (!answer) return nullptr;
  Json paths = Json::array();
  for (const auto& p : *answer) paths.push_back(p.string());
  return paths;
}

}  // namespace

Result<DialogMode> parse_dialog_mode(std::string_view text) {
  if (text == "singleFile") return DialogMode::SingleFile;
  if (text == "multipleFiles") return DialogMode::MultipleFiles;
  if (text == "folder") return DialogMode::Folder;
  return fail("unknown variant `" + std::string(text) + "`, expected one of `singleFile`, `multipleFiles`, `folder`");
}

FileDialogRequest universal_request(DialogMode mode, const std::optional<std::string>& filter_name,
                                    const std::optional<std::vector<std::string>>& extensions) {
  FileDialogRequest request;
  switch (mode) {
    case DialogMode::SingleFile: request.kind = FileDialogRequest::Kind::OpenFile; break;
    case DialogMode::MultipleFiles: request.kind = FileDialogRequest::Kind::OpenFiles; break;
    // Returns at once, so the filter code below runs for the file modes only.
    case DialogMode::Folder: request.kind = FileDialogRequest::Kind::OpenFolder; return request;
  }
  // A filter name alone names nothing: without extensions the default stays.
  if (extensions) request.filters.push_back({filter_name.value_or("Files"), *extensions});
  else request.filters.push_back({"Images", {"jpg", "jpeg", "png", "webp", "psd", "raw"}});
  return request;
}

Result<Json> universal_dialog(shell::App& app, DialogMode mode, const std::optional<std::string>& filter_name,
                              const std::optional<std::vector<std::string>>& extensions) {
  auto main = app.window(kMainLabel);
  if (!main) return fail(kWindowNotFound);
  // A failed query counts as not on top, and the window is then left untouched.
  auto on_top = main->is_always_on_top();
  const bool lifted = on_top && *on_top;
  if (lifted) (void)main->set_always_on_top(false);
  auto answer = shell::pick_blocking(app, universal_request(mode, filter_name, extensions));
  // Runs before the answer is examined, so a dialog that failed also gets the window its state
  // back.
  if (lifted) (void)main->set_always_on_top(true);
  if (!answer) return fail(answer.error());
  return paths_json(*answer);
}

Json select_folder(shell::App& app) {
  FileDialogRequest request;
  request.kind = FileDialogRequest::Kind::OpenFolder;
  auto answer = shell::pick_blocking(app, std::move(request));
  // A dialog error and a cancel both end as null here, unlike universal_dialog, which passes the
  // error on.
  if (!answer || !*answer) return nullptr;
  return (**answer)[0].string();
}

}  // namespace pelnara::dialog_api
