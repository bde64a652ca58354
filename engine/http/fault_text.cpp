#include "fault_text.hpp"

#include <cxxabi.h>
#include <cstdlib>
#include <exception>
#include <memory>
#include <typeinfo>

#include "pelnara/base/console.hpp"

namespace pelnara::engine::http {

namespace console = base::console;

std::string current_fault_text() {
  std::string type = "unknown fault";
  if (const std::type_info* t = abi::__cxa_current_exception_type()) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(t->name(), nullptr, nullptr, &status), std::free);
    type = status == 0 && name ? name.get() : t->name();
  }
  try {
    // Without an exception in flight, this rethrow would call std::terminate.
    throw;
  } catch (const std::exception& e) {
    return type + ": " + console::printable(e.what());
  } catch (...) {
    return type;
  }
}

}  // namespace pelnara::engine::http
