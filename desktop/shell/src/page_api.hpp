/*
 * Declares two functions that return strings, one of them given a window label.
 */
#pragma once
#include <string>

#include "pelnara/shell/types.hpp"

namespace pelnara::shell::detail {

std::string core_page_api(const std::string& window_label);
std::string plugin_page_apis();

}  // namespace pelnara::shell::detail
