#include "settings/global_settings.hpp"

#include <system_error>

#include "pelnara/base/file_io.hpp"
#include "pelnara/base/text.hpp"

namespace pelnara::settings {

nlohmann::json default_settings() { return {{"paths", nlohmann::json::object()}, {"hotkeys", nlohmann::json::object()}}; }

nlohmann::json read_settings(const std::optional<std::filesystem::path>& app_folder) {
  if (!app_folder) return default_settings();
  auto text = base::read_file(*app_folder / kSettingsFileName);
  if (!text || !base::utf8_validate(*text)) return default_settings();
  // The JSON reader skips a byte-order mark; the stored form never has one.
  if (text->rfind("\xEF\xBB\xBF", 0) == 0) return default_settings();
  // Strict parse: trailing content (a second document) is refused.
  auto value = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return default_settings();
  return value;
}

bool write_settings(const std::optional<std::filesystem::path>& app_folder, const nlohmann::json& settings) {
  if (!app_folder) return false;
  std::error_code ignored;
  std::filesystem::create_directories(*app_folder, ignored);
  // A temporary file renamed into place: a reader sees the old or the new
  // document, never a cut-short one.
  return base::write_file_atomic(*app_folder / kSettingsFileName, base::to_compact_json(settings)).has_value();
}

}  // namespace pelnara::settings
