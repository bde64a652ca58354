// The retouch commands: select_retouch_target (one photo or one folder, asked
// through the native dialog) and execute_pelnara_retouch (a Photoshop script
// that names the active layer after the retouch values).
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "pelnara/base/result.hpp"
#include "pelnara/shell/app.hpp"

namespace pelnara::lib {

inline constexpr const char* kMainWindowNotFound = "Main window not found";
inline constexpr const char* kRetouchScriptName = "pelnara_cmd.jsx";

// "single" (exactly) asks for one image file (jpg, jpeg, png, webp), any
// other mode for a folder. The main window is taken off always-on-top while
// the dialog is open and put on top afterwards, whatever it was before, so
// the dialog (which has no owner) is not hidden behind it. The path, or null
// when the user cancels.
Result<nlohmann::json> select_retouch_target(shell::App& app, const std::string& mode);

struct RetouchPayload {
  std::int32_t smooth = 0;
  float sharp = 0;
  std::int32_t glow = 0, vibrance = 0, exposure = 0;
  std::string source, mode;
};

// The record as an object of the seven members (others ignored) or as the
// array of the seven values in the order smooth, sharp, glow, vibrance,
// exposure, source, mode; the reader's mismatch text otherwise.
Result<RetouchPayload> parse_retouch_payload(const nlohmann::json& value);

// The script that renames the active layer after the values.
std::string retouch_script(const RetouchPayload& payload);

// Mode "ps": writes the script as pelnara_cmd.jsx into `script_folder` and
// opens it with the system's opener, answering "Photoshop Action Sent"; a
// failed write or opener fails the command with its text. Any other mode
// answers "Local simulation: <smooth>" and touches nothing.
Result<nlohmann::json> execute_pelnara_retouch(const RetouchPayload& payload,
                                               const std::filesystem::path& script_folder);

}  // namespace pelnara::lib
