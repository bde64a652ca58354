#pragma once

namespace pelnara::program {

// Builds the context and the application and runs the event loop; the
// process ends when the loop ends.
[[noreturn]] void run(int argc, char** argv);

}  // namespace pelnara::program
