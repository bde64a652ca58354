// Locale-independent Unicode case mapping for names and path keys.
#pragma once
#include <string>
#include <string_view>

namespace pelnara::lib {

// Full Unicode lower-casing (one character may become several); bytes that
// are not UTF-8 become U+FFFD first.
std::string to_lower_full(std::string_view utf8);

// Full Unicode case folding, for comparing names without regard to case.
std::string case_fold(std::string_view utf8);

}  // namespace pelnara::lib
