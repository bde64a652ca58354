// The whole command catalogue, stated independently of commands.json: every
// command with its page arguments in order, their types and whether they are
// required, and its mode; and every command has a body in the program.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "dispatcher/dispatcher.hpp"
#include "program/program_commands.hpp"

namespace pelnara::testing {
namespace {

using dispatcher::ArgType;
using dispatcher::Mode;

// Short forms for the mode column below. Inline commands run on the calling thread and Task
// commands on a worker, so a wrong letter in a row stands for a change of thread.
constexpr Mode I = Mode::Inline;
constexpr Mode T = Mode::Task;

// One argument of a command as the page sends it. The key is compared with the catalogue's text
// exactly, case included, because page calls use it as the JSON member name.
struct ExpectedParam {
  const char* key;
  ArgType type;
  // Left out in most rows, so {"newTitle", Text} means required. Just the two optional arguments
  // of universal_dialog pass false.
  bool required = true;
};

// One row of the table. The order of params is part of the expectation, since decoding reports the
// first bad argument in declaration order.
struct Expected {
  const char* name;
  Mode mode;
  std::vector<ExpectedParam> params;
};

// Short forms for the type column. RetouchSettings and AlbumRecord have none and are written out
// in the single row that uses each.
const ArgType Text = ArgType::Text;
const ArgType Bool = ArgType::Boolean;
const ArgType Num = ArgType::Number;
const ArgType Int = ArgType::Int32;
const ArgType List = ArgType::TextList;
const ArgType Any = ArgType::AnyJson;

// Built on the first call and kept for the rest of the run, so the returned reference stays valid.
// The rows may stand in any order because the test looks them up by name, but each name may appear
// once: a repeated row would raise the expected count above the number of distinct names.
const std::vector<Expected>& expected_catalogue() {
  static const std::vector<Expected> table = {
      // Application, windows, settings, local folders and workspace state.
      {"get_app_version", I, {}},
      {"update_title", I, {{"newTitle", Text}}},
      {"get_title", I, {}},
      {"run_boot_sequence", T, {}},
      {"exit_app", I, {}},
      {"get_used_images", I, {{"folderPath", Text}}},
      {"mark_images_used", I, {{"folderPath", Text}, {"imagePaths", List}}},
      {"remove_images_used", I, {{"folderPath", Text}, {"imagePaths", List}}},
      {"get_used_templates", I, {{"folderPath", Text}}},
      {"get_sub_folders", I, {{"folderPath", Text}, {"recursive", Bool}}},
      {"get_global_settings", I, {}},
      {"save_global_settings", I, {{"settings", Any}}},
      {"select_folder", T, {}},
      {"close_current_window", I, {}},
      {"save_ai_designer_state", I, {{"folderPath", Text}, {"data", Any}}},
      {"get_ai_designer_state", I, {{"folderPath", Text}}},
      {"resize_window_command", I, {{"width", Num}, {"height", Num}}},
      // A task: it waits for the browser opener off the main loop.
      {"open_browser_login", T, {}},
      {"logout_app", T, {}},
      {"open_settings_window", T, {}},
      {"open_controls_window", T, {}},
      {"open_export_window", T, {{"queueData", Any}}},
      {"get_export_data", I, {}},
      {"setup_photoshop_layout", I, {{"appHeight", Int}}},
      {"scan_local_folder", I, {{"path", Text}}},
      {"check_backend_status", I, {}},
      {"get_cached_sizes", I, {}},
      {"get_file_size", I, {{"filePath", Text}}},
      {"export_psd_to_image", I, {{"filePath", Text}, {"outputDir", Text}, {"outputFormat", Text}}},
      {"save_final_image", I, {{"path", Text}, {"base64Data", Text}}},
      {"copy_selected_images", I, {{"projectRootStr", Text}}},
      {"get_folder_images", I, {{"folderPath", Text}}},
      {"universal_dialog", T, {{"mode", Text}, {"filterName", Text, false}, {"extensions", List, false}}},
      // Album design workspace and the Engine bridge.
      {"get_thumbnails", T, {{"folderPath", Text}}},
      {"get_templates", T, {{"basePath", Text}}},
      {"mark_templates_used", T, {{"folderPath", Text}, {"templatePaths", List}}},
      {"mark_templates_unused", T, {{"folderPath", Text}, {"templatePaths", List}}},
      {"execute_pelnara_retouch", T, {{"data", ArgType::RetouchSettings}}},
      {"select_retouch_target", T, {{"mode", Text}}},
      {"save_favorite_template", T, {{"folderPath", Text}, {"favArray", Any}}},
      {"load_favorite_template", T, {{"folderPath", Text}}},
      {"photoshop_status", T, {}},
      {"default_fill", T, {{"payload", Any}}},
      {"swap_images", T, {}},
      {"bg_change", T, {{"payload", Any}}},
      {"ai_magic", T, {{"payload", Any}}},
      {"change_image", T, {{"payload", Any}}},
      {"album_export", T, {{"payload", Any}}},
      {"save_manual_psd", T, {{"payload", Any}}},
      {"save_psd", T, {{"payload", Any}}},
      {"add_clip_or_text", T, {{"payload", Any}}},
      {"replace_image", T, {{"payload", Any}}},
      {"single_smooth_action", T, {{"payload", Any}}},
      {"bulk_process", T, {{"payload", Any}}},
      {"get_bulk_progress", T, {}},
      {"stop_bulk_progress", T, {}},
      {"start_psd_conversion", T, {{"payload", Any}}},
      {"check_psd_progress", T, {{"taskId", Text}}},
      {"get_psd_thumbnail", T, {{"filePath", Text}}},
      {"export_watermark_image", T, {{"dataUrl", Text}, {"filePath", Text}}},
      {"save_batch_image", T, {{"dataUrl", Text}, {"fileName", Text}, {"rootPath", Text}}},
      // Cloud sync, projects and QR albums.
      {"start_cloud_sync", T, {{"payload", Any}}},
      {"get_sync_status", T, {{"projectId", Text}}},
      {"db_create_project", T, {{"payload", Any}}},
      {"db_get_projects", T, {}},
      {"get_base_url", T, {}},
      {"db_update_project", T, {{"payload", Any}}},
      {"db_delete_project", T, {{"payload", Any}}},
      {"get_user_details", T, {}},
      {"fetch_cloud_info", T, {}},
      {"fetch_function_type", T, {}},
      {"get_qr_code", T, {{"bucket", Text}}},
      {"manual_server_sync", T, {}},
      {"check_out_by_bucket_id", T, {{"bucketId", Text}}},
      {"fetch_qr_albums", T, {}},
      {"fetch_music_list", T, {}},
      {"fetch_photographers_list", T, {}},
      {"add_photographer", T, {{"payload", Any}}},
      {"fetch_states", T, {}},
      {"fetch_cities", T, {{"stateCd", Text}}},
      {"create_qr_album", T, {{"payload", ArgType::AlbumRecord}}},
      {"update_qr_details", T, {{"payload", Any}}},
  };
  return table;
}

// Compares both directions: the counts catch a catalogue command that the table lacks, and the
// loop catches a table row that the catalogue lacks or declares differently. A new command
// therefore needs a row here as well as its declaration.
TEST(WholeCatalogue, EveryCommandHasItsArgumentsAndMode) {
  const auto& expected = expected_catalogue();
  std::map<std::string, const dispatcher::CatalogueEntry*> built;
  // The map points into the catalogue, so its entries must stay in place until the loop below has
  // finished. emplace keeps the first entry of a name and ignores later ones.
  for (const auto& entry : dispatcher::catalogue()) built.emplace(entry.name, &entry);
  // Entries a, a, b would give 2 names against 3 entries, which is how a repeated name shows up.
  EXPECT_EQ(built.size(), dispatcher::catalogue().size()) << "a name is declared twice";
  // The loop walks the table alone and would pass over an extra catalogue command; this count is
  // what notices it.
  EXPECT_EQ(built.size(), expected.size());

  for (const auto& want : expected) {
    SCOPED_TRACE(want.name);
    auto it = built.find(want.name);
    // Must stop the test here, because the next line dereferences the iterator. An ASSERT leaves
    // the whole test, so commands after the failing one are not compared in that run.
    ASSERT_NE(it, built.end());
    const auto& got = *it->second;
    EXPECT_EQ(got.mode, want.mode);
    // Guards the index below: with fewer built parameters than expected, got.params[i] would read
    // past the end.
    ASSERT_EQ(got.params.size(), want.params.size());
    for (size_t i = 0; i < want.params.size(); ++i) {
      // Compared position by position, so two swapped arguments fail although the set of keys is
      // the same.
      EXPECT_EQ(got.params[i].key, want.params[i].key);
      EXPECT_EQ(got.params[i].type, want.params[i].type) << want.params[i].key;
      EXPECT_EQ(got.params[i].required, want.params[i].required) << want.params[i].key;
    }
  }
}

// Checks from the catalogue to the program only. The other direction needs no test here, since
// Registry::add throws on a name outside the catalogue. A command without a body would pass
// argument decoding and then be answered as not available in this build.
TEST(WholeCatalogue, EveryCommandHasABodyInTheProgram) {
  const auto names = program::program_commands().registered_names();
  const std::set<std::string> registered(names.begin(), names.end());
  // Gathered first and asserted once, so a single run names every command that lacks a body
  // instead of stopping at the first.
  std::vector<std::string> without_body;
  for (const auto& entry : dispatcher::catalogue()) {
    if (!registered.count(entry.name)) without_body.push_back(entry.name);
  }
  EXPECT_TRUE(without_body.empty()) << ::testing::PrintToString(without_body);
}

}  // namespace
}  // namespace pelnara::testing
