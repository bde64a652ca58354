/*
 * Asks for a photo or folder through the native dialog, and turns a record of retouch values into
 * a small Photoshop script. parse_retouch_payload checks the JSON and fills a plain struct;
 * execute_pelnara_retouch takes that struct, has retouch_script build the text, writes it out and
 * passes the file to the system's opener. select_retouch_target is independent of that path and
 * needs only the app's main window. The functions keep no state between calls and report failures
 * as a Result with text.
 */
#include "lib/retouch.hpp"

#include <cstdio>
#include <limits>

#include "pelnara/base/file_io.hpp"
#include "pelnara/shell/plugins.hpp"

namespace pelnara::lib {

namespace {

using Json = nlohmann::json;

// The position matters: the parser uses these indexes for both input forms, so moving a name
// changes which field and type check a value gets.
constexpr const char* kMembers[] = {"smooth", "sharp", "glow", "vibrance", "exposure", "source", "mode"};

Result<std::int32_t> int32_member(const Json& value, const char* name) {
  // The check goes by the stored number type, so 5.0 is refused although its value is whole.
  if (!value.is_number_integer())
    return fail("invalid type for `" + std::string(name) + "`: " + value.dump() + ", expected i32");
  // Unsigned values are compared as unsigned: 18446744073709551615 read as int64 would become -1
  // and pass the range check. 2147483647 is accepted, 2147483648 is not.
  if (value.is_number_unsigned() ? value.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int32_t>::max())
                                 : value.get<std::int64_t>() < std::numeric_limits<std::int32_t>::min() ||
                                       value.get<std::int64_t>() > std::numeric_limits<std::int32_t>::max())
    return fail("invalid value for `" + std::string(name) + "`: " + value.dump() + ", expected i32");
  return static_cast<std::int32_t>(value.get<std::int64_t>());
}

Result<std::string> text_member(const Json& value, const char* name) {
  if (!value.is_string())
    return fail("invalid type for `" + std::string(name) + "`: " + value.dump() + ", expected a string");
  return value.get<std::string>();
}

}  // namespace

Result<Json> select_retouch_target(shell::App& app, const std::string& mode) {
  auto main = app.window("main");
  // Checked before anything is changed, so without a main window no dialog opens.
  if (!main) return fail(kMainWindowNotFound);
  (void)main->set_always_on_top(false);
  shell::FileDialogRequest request;
  if (mode == "single") {
    request.kind = shell::FileDialogRequest::Kind::OpenFile;
    request.filters.push_back({"Images", {"jpg", "jpeg", "png", "webp"}});
  } else {
    request.kind = shell::FileDialogRequest::Kind::OpenFolder;
  }
  auto answer = shell::pick_blocking(app, std::move(request));
  (void)main->set_always_on_top(true);
  // The answer is examined only after the window is back on top, so a failed dialog does not leave
  // it lowered.
  if (!answer) return fail(answer.error());
  // No answer and an answer without paths both become JSON null, which is a success and not an
  // error.
  if (!*answer || (*answer)->empty()) return nullptr;
  return (**answer)[0].string();
}

Result<RetouchPayload> parse_retouch_payload(const Json& value) {
  // Pointers into `value`, not copies. Both input forms fill the same seven slots, so the type
  // checks below are written once.
  const Json* values[7] = {};
  if (value.is_array()) {
    if (value.size() != 7) return fail("invalid length " + std::to_string(value.size()) + ", expected 7 values");
    for (std::size_t i = 0; i < 7; ++i) values[i] = &value[i];
  } else if (value.is_object()) {
    for (std::size_t i = 0; i < 7; ++i) {
      auto it = value.find(kMembers[i]);
      // The first absent member in kMembers order is the one reported.
      if (it == value.end()) return fail("missing field `" + std::string(kMembers[i]) + "`");
      values[i] = &*it;
    }
  } else {
    return fail("invalid type: " + value.dump() + ", expected a map or a sequence of 7 values");
  }
  RetouchPayload payload;
  auto smooth = int32_member(*values[0], kMembers[0]);
  if (!smooth) return fail(smooth.error());
  payload.smooth = *smooth;
  // Whole numbers pass here as well as fractions; the value is then narrowed from double to float.
  if (!values[1]->is_number()) return fail("invalid type for `sharp`: " + values[1]->dump() + ", expected f32");
  payload.sharp = static_cast<float>(values[1]->get<double>());
  // Must stay in the order of kMembers[2] to kMembers[4], since the loop pairs them by index.
  std::int32_t* integers[] = {&payload.glow, &payload.vibrance, &payload.exposure};
  for (std::size_t i = 0; i < 3; ++i) {
    auto number = int32_member(*values[2 + i], kMembers[2 + i]);
    if (!number) return fail(number.error());
    *integers[i] = *number;
  }
  auto source = text_member(*values[5], kMembers[5]);
  if (!source) return fail(source.error());
  auto mode = text_member(*values[6], kMembers[6]);
  if (!mode) return fail(mode.error());
  payload.source = std::move(*source);
  payload.mode = std::move(*mode);
  return payload;
}

std::string retouch_script(const RetouchPayload& p) {
  char sharp[64];
  // One decimal, so 1.26 prints as 1.3. The largest float needs 39 digits before the point, which
  // still fits the 64 bytes.
  std::snprintf(sharp, sizeof sharp, "%.1f", static_cast<double>(p.sharp));
  return "\n"
         "            if (app.documents.length > 0) {\n"
         "                app.activeDocument.activeLayer.name = \"Pelnara (Sm:" +
         std::to_string(p.smooth) + " Sh:" + sharp + " Gl:" + std::to_string(p.glow) +
         " Vi:" + std::to_string(p.vibrance) + " Ex:" + std::to_string(p.exposure) +
         ")\";\n"
         "            } else { alert(\"Error: No Photoshop document!\"); }\n"
         "        ";
}

Result<Json> execute_pelnara_retouch(const RetouchPayload& payload, const std::filesystem::path& script_folder) {
  if (payload.mode != "ps") return "Local simulation: " + std::to_string(payload.smooth);
  const auto script = script_folder / kRetouchScriptName;
  // Written and checked before the opener is called, so a failed write never opens a script left
  // by an earlier call. Mode 0600 limits the file to its owner.
  auto written = base::write_file_atomic(script, retouch_script(payload), {.mode = 0600});
  if (!written) return fail(written.error());
  // The system's opener stands in for "cmd /C start": it hands the script to
  // whatever program is associated with .jsx files.
  auto opened = shell::open_with_system(script.string());
  if (!opened) return fail(opened.error());
  return "Photoshop Action Sent";
}

}  // namespace pelnara::lib
