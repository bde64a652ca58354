// Running a helper program (xdg-open, xdg-mime, a test stand-in) with its
// arguments as they are: no shell, the program looked up in PATH.
#pragma once
#include <optional>
#include <spawn.h>
#include <string>
#include <vector>

#include "pelnara/shell/types.hpp"

namespace pelnara::shell::detail {

// Spawn attributes that give the child default handlers for the signals
// this program ignores or handles (ignored signals survive exec) and an
// empty signal mask. The caller destroys them.
void init_child_signal_attrs(posix_spawnattr_t& attr);

// Waits for the program and answers its exit status (128 + signal when a
// signal ended it). When capture is given, the program's standard output is
// collected into it (at most max_capture bytes).
Result<int> run_program(const std::string& program, const std::vector<std::string>& args,
                        std::string* capture = nullptr, std::size_t max_capture = 1 << 20);

// Starts the program with this program's standard streams and does not
// wait for it.
Result<void> start_detached(const std::string& program, const std::vector<std::string>& args);

// This program's whole argument list, its own path first.
std::vector<std::string> own_arguments();

// The full path of an executable found in PATH, if any.
std::optional<std::string> find_in_path(const std::string& name);

// The program's own executable (its install path).
Result<std::string> own_executable();

}  // namespace pelnara::shell::detail
