// Start-up of pelnara_studio: managed state, plug-ins in their order, the
// context built on its own big-stack thread, and the exit handling.
#pragma once
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/state.hpp"
#include "pelnara/shell/app.hpp"
#include "pelnara/shell/plugins.hpp"

namespace pelnara::program {

inline constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;
inline constexpr const char* kContextThreadName = "gen-context";
inline constexpr const char* kNoBigStackThread = "unable to create thread with 8MiB stack";
inline constexpr int kAbnormalThreadExit = 101;

// The setup hook gets the application and its own handle of the notifier
// that SyncTrigger holds.
using SetupHook = std::function<void(shell::App&, std::shared_ptr<app::Notifier>)>;

// The nine plug-ins, in registration order (deep link, child process, file
// system, dialog, opener, key-value store, updater, process, single instance).
// The single-instance plug-in's setting is the callback that receives a
// second start's arguments.
std::vector<shell::Plugin> plugins(shell::SingleInstanceCallback on_second_start = {});

// Managed states (AppState, EngineState, ExportState, SyncTrigger), plug-ins,
// setup hook and command handler, in that order.
shell::AppBuilder assemble(SetupHook setup, shell::CommandHandler dispatcher,
                           shell::SingleInstanceCallback on_second_start = {});

// Acts on the exit event only: takes the Engine's process out of
// EngineState and kills it (a failed kill is ignored).
void on_run_event(shell::App& app, shell::RunEvent event);

struct BigStackOutcome {
  enum class Kind { Finished, CouldNotStart, Abnormal } kind;
  std::string detail;
};
// Runs job on a new thread with exactly stack_bytes of stack and the given
// name, and waits for it. An exception escaping job counts as abnormal.
BigStackOutcome run_on_big_stack(const char* name, std::size_t stack_bytes, std::function<void()> job);

}  // namespace pelnara::program
