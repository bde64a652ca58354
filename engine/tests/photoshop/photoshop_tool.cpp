// Test tool: the photoshop and jsCode modules on the command line.
//   forms          stdin: JSON array of values -> every value form of each
//   render-fill    stdin: /DefaultFill body   -> {"kind", "script", "log"}
//   render-status  -> the /photoshop-status script
//   render-edit <endpoint>  stdin: request body -> the script of that
//                  editing endpoint (swap-images, bg-change, change-image,
//                  ai-magic, add-clip-or-text with the body's "path",
//                  save-as-manual-psd, album-export, and save-psd, which
//                  numbers and makes the folders of the body's save_path)
//   session        stdin lines: "verify", "pid", "status", "fill <body>";
//                  one JSON answer line each, against the process-wide cache
#include <iostream>
#include <iterator>
#include <string>

#include "pelnara/base/result.hpp"
#include "pelnara/engine/photoshop.hpp"
#include "pelnara/engine/photoshop_scripts.hpp"
#include "pelnara/engine/script_values.hpp"

using namespace pelnara::engine;
using nlohmann::ordered_json;

namespace {

// A value that has no such form puts an {"error": ...} object in that form's place, so the
// remaining forms and values are still reported.
ordered_json form_or_error(const pelnara::Result<std::string>& form) {
  return form ? ordered_json(*form) : ordered_json{{"error", form.error()}};
}

// Answers keep the order of the input array. Malformed JSON throws out of parse and is turned into
// exit code 1 by main.
int forms() {
  std::string input(std::istreambuf_iterator<char>(std::cin), {});
  ordered_json values = ordered_json::parse(input);
  ordered_json out = ordered_json::array();
  for (const auto& value : values) {
    ordered_json entry;
    entry["literal"] = form_or_error(jscode::script_literal(value));
    entry["json"] = form_or_error(jscode::script_json(value));
    entry["word"] = jscode::script_word(value);
    // The four path entries exist for strings only; get_ref to a string throws on a value of
    // another type.
    if (value.is_string()) {
      const auto& text = value.get_ref<const std::string&>();
      entry["slash"] = jscode::slash_path(text);
      entry["normalised"] = jscode::normalised_path(text);
      entry["slash_slot"] = jscode::script_slash_path(text);
      entry["path_slot"] = jscode::script_path(text);
    }
    out.push_back(entry);
  }
  std::cout << out.dump() << "\n";
  return 0;
}

// Renders before looking for Photoshop, so a body that cannot be rendered answers 500 even when
// nothing is attached. "status" changes type with the outcome: the number 500 for a failed render
// or call, false when there is no attachment, true on success.
ordered_json run_fill(const std::string& body) {
  // With exceptions off, malformed JSON becomes a discarded value that goes on to
  // render_default_fill, instead of a throw that would end the session loop.
  auto request = ordered_json::parse(body, nullptr, false);
  auto fill = photoshop::render_default_fill(request);
  if (!fill) return {{"status", 500}, {"error", fill.error()}};
  auto app = photoshop::attachment().current();
  if (!app) return {{"status", false}, {"msg", "Photoshop not responding....\n Open/Restart Photoshop."}};
  auto result = app->call("DoJavaScript", fill->script);
  if (!result) return {{"status", 500}, {"error", result.error()}};
  return {{"status", true}, {"msg", ""}};
}

tl::expected<std::string, std::string> render_edit(const std::string& endpoint, const ordered_json& body) {
  if (endpoint == "swap-images") return photoshop::render_swap_images();
  if (endpoint == "bg-change") return photoshop::render_bg_change(body);
  if (endpoint == "change-image") return photoshop::render_change_image(body);
  if (endpoint == "ai-magic") return photoshop::render_ai_magic(body);
  if (endpoint == "add-clip-or-text") return photoshop::render_add_clip_or_text(body.value("path", ""));
  if (endpoint == "save-psd") return photoshop::render_save_psd(body.value("save_path", ""), body);
  if (endpoint == "save-as-manual-psd") return photoshop::render_compile_psd(body);
  if (endpoint == "album-export") return photoshop::render_album_export(body);
  return tl::unexpected("no such endpoint: " + endpoint);
}

// Runs until stdin ends. All commands work on the one attachment of this process, so what an
// earlier line attached is what a later line sees.
int session() {
  std::string line;
  while (std::getline(std::cin, line)) {
    ordered_json answer;
    // Without a space find gives npos and the whole line is the command; "fill {}" gives "fill".
    std::string command = line.substr(0, line.find(' '));
    // Answered ahead of verify_photoshop, so it shows the attachment as it stands, or null,
    // without the check having a chance to change it.
    if (command == "pid") {
      auto app = photoshop::attachment().current();
      answer = app ? ordered_json(app->peer_pid()) : ordered_json(nullptr);
    } else if (auto verified = photoshop::verify_photoshop(); !verified) {
      // Every command but "pid" passes the check first, even an unknown one. The branches below
      // use current() without testing it and rely on this order.
      answer = photoshop::photoshop_error_body();
    } else if (command == "verify") {
      answer = {{"attached", photoshop::attachment().current()->class_name()}};
    } else if (command == "status") {
      auto result = photoshop::attachment().current()->call("DoJavaScript", photoshop::render_photoshop_status());
      answer = result ? photoshop::parse_version_result(*result) : ordered_json(nullptr);
    } else if (command == "fill") {
      // Position 5 is the first character after "fill ", so "fill {}" hands on "{}".
      answer = run_fill(line.substr(5));
    } else {
      answer = {{"error", "unknown command"}};
    }
    // std::endl flushes, so a caller on the other end of a pipe gets each answer before it sends
    // the next line.
    std::cout << answer.dump() << std::endl;
  }
  return 0;
}

}  // namespace

// Exit codes: 0 for output written, 1 for an exception such as malformed JSON, 2 for a script that
// could not be rendered or a wrong command line.
int main(int argc, char** argv) {
  std::string command = argc > 1 ? argv[1] : "";
  try {
    if (command == "forms") return forms();
    if (command == "session") return session();
    // Scripts are written without a trailing newline here and in render-edit, so stdout holds
    // exactly the rendered text.
    if (command == "render-status") {
      std::cout << photoshop::render_photoshop_status();
      return 0;
    }
    // Without an endpoint argument the command falls through to the usage text.
    if (command == "render-edit" && argc > 2) {
      std::string input(std::istreambuf_iterator<char>(std::cin), {});
      // Empty stdin counts as an empty object, so an endpoint that takes no body, such as
      // swap-images, can be run without one.
      auto script = render_edit(argv[2], input.empty() ? ordered_json::object() : ordered_json::parse(input));
      if (!script) {
        std::cerr << script.error() << "\n";
        return 2;
      }
      std::cout << *script;
      return 0;
    }
    if (command == "render-fill") {
      std::string input(std::istreambuf_iterator<char>(std::cin), {});
      // Parses with exceptions on, unlike the session's fill, so malformed input ends in exit code
      // 1 before any rendering.
      auto fill = photoshop::render_default_fill(ordered_json::parse(input));
      if (!fill) {
        std::cerr << fill.error() << "\n";
        return 2;
      }
      ordered_json out;
      out["kind"] = fill->kind == photoshop::DefaultFillScript::Kind::stock ? "stock" : "custom_page";
      out["script"] = fill->script;
      out["log"] = fill->log_line;
      std::cout << out.dump() << "\n";
      return 0;
    }
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  std::cerr << "usage: pelnara_photoshop_tool forms|render-fill|render-status|render-edit <endpoint>|session\n";
  return 2;
}
