// What the Photoshop endpoints compute from a request: derived paths, the
// PSD numbering and the finished script texts.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "pelnara/base/result.hpp"

namespace pelnara::engine::photoshop {

// Folders of a stock template, from its slash path. The library root is the
// path up to and including its last segment named NORVO_DATA (any case),
// the pack and the size folder are the second and third segments after it;
// a path without such a segment takes its first three segments as the root.
struct StockFolders {
  std::string page_folder;        // <root>/<size>_Data/RAW_DATA/<pack>/
  std::string background_folder;  // <root>/<size>_Data/BACKGROUNDS/
};
Result<StockFolders> stock_folders(std::string_view template_slash_path);

// The page file of a page-file custom theme: <dir>/thumbnail/<name>.jpg
// gives <dir>/<name>.sa.
Result<std::string> custom_page_path(std::string_view template_slash_path);

// The rendered /DefaultFill request. Errors are requests the endpoint
// answers with HTTP 500 (a size without two integers around an "x", a
// template path too short, photoinfo not an object, a value that cannot be
// written into a script).
struct DefaultFillScript {
  enum class Kind { stock, custom_page } kind;
  std::string script;
  // For the custom page: the line the endpoint writes on its standard output.
  std::string log_line;
};
Result<DefaultFillScript> render_default_fill(const nlohmann::ordered_json& request);

// The /photoshop-status script, and its result read back: the parsed
// record, or null when the result is empty or not JSON.
std::string render_photoshop_status();
nlohmann::ordered_json parse_version_result(const nlohmann::json& result);

// The sheet editing scripts. Paths reach them normalised (script_path),
// photosInfo as literal text; the fixed texts of the clip dialog are the
// Engine's own. Errors are fields that are not texts or values that cannot be
// written into a script.
std::string render_swap_images();
Result<std::string> render_bg_change(const nlohmann::ordered_json& request);     // bg_path
Result<std::string> render_change_image(const nlohmann::ordered_json& request);  // photoPath
Result<std::string> render_ai_magic(
    const nlohmann::ordered_json& request);  // photosInfo, smart_object
std::string render_add_clip_or_text(std::string_view art_folder);

// The next PSD name of a folder for /save-psd: one more than the largest
// number among names "<digits>.psd" (any case) directly in it, at least
// three digits ("001", "013", "1000"). Fails when the folder cannot be read.
Result<std::string> next_psd_name(const std::filesystem::path& folder);

// The /save-psd script for a save folder that exists (`save_path` as the
// request holds it): the folder made if needed, the next numbered name in
// it, and with save_with_jpg the JPG sub-folder, made before Photoshop runs.
// Errors: a folder that is a file or cannot be made or listed, a value that
// cannot be written into a script.
Result<std::string> render_save_psd(const std::string& save_path, const nlohmann::ordered_json& request);

// The /save-as-manual-psd script: data_path (required, a text) normalised.
Result<std::string> render_compile_psd(const nlohmann::ordered_json& request);

// The /album-export script: the whole body as JSON text.
Result<std::string> render_album_export(const nlohmann::ordered_json& request);

}  // namespace pelnara::engine::photoshop
