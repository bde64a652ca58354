// The file dialog request and answer, shared by the shell's implementations
// and the dialog plug-in.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pelnara/shell/types.hpp"

namespace pelnara::shell {

struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;  // without dots, matched without regard to case
};

struct FileDialogRequest {
  enum class Kind { OpenFile, OpenFiles, OpenFolder, Save } kind = Kind::OpenFile;
  std::string title;
  std::vector<DialogFilter> filters;
  std::optional<std::string> default_path;  // starting folder, or proposed file for Save
  std::optional<std::string> owner;         // window label

  // {kind: "openFile"|"openFiles"|"openFolder"|"save", title, filters: [{name, extensions}], defaultPath}
  Json to_json() const;
};

// Nothing when the user cancelled.
using DialogAnswer = std::optional<std::vector<std::filesystem::path>>;
using DialogDone = std::function<void(Result<DialogAnswer>)>;

// How an implementation shows a dialog: called on the main loop, answers
// once through done (from any thread).
using DialogPresenter = std::function<void(const FileDialogRequest&, std::function<void(DialogAnswer)> done)>;

}  // namespace pelnara::shell
