/*
 * Binds the two dialog commands to their implementations. Only the mode text is interpreted here;
 * the filter arguments pass on as optionals, so an absent one stays distinct from an empty one.
 */
#include "dialog_api/commands.hpp"

#include "dialog_api/dialogs.hpp"
#include "dispatcher/dispatcher.hpp"

namespace pelnara::dialog_api {

namespace {

using dispatcher::Args;
using dispatcher::CommandContext;
using dispatcher::Outcome;

constexpr const char* kUniversalDialog = "universal_dialog";

// Argument decoding cannot tell one text from another, so an unlisted mode is refused here, in the
// same invalid-args form.
Outcome universal_dialog_command(const Args& args, const CommandContext& ctx) {
  auto mode = parse_dialog_mode(args.text("mode"));
  if (!mode) return fail(dispatcher::invalid_args_text(kUniversalDialog, "mode", mode.error()));
  return universal_dialog(ctx.app, *mode, args.optional_text("filterName"), args.optional_text_list("extensions"));
}

}  // namespace

void register_commands(dispatcher::Registry& registry) {
  // Both wait on the user for as long as the dialog stays open.
  registry.add(kUniversalDialog, universal_dialog_command, dispatcher::Waits::OnOtherProgram);
  registry.add(
      "select_folder", [](const Args&, const CommandContext& ctx) -> Outcome { return select_folder(ctx.app); },
      dispatcher::Waits::OnOtherProgram);
}

}  // namespace pelnara::dialog_api
