// Describes the exception being handled, for the error output.
#pragma once
#include <string>

namespace pelnara::engine::http {

// "<type>: <message>" of the exception in flight; call inside a catch block.
std::string current_fault_text();

}  // namespace pelnara::engine::http
