// The order in which photo listings are answered: by file name, case-blind,
// numbers compared as numbers.
#pragma once
#include <string_view>

namespace pelnara::lib {

// True when a's file name (its last path component, either separator) sorts
// before b's: both fully lower-cased, white space skipped, runs of ASCII
// digits compared as numbers, or digit by digit when either run starts with
// "0", everything else by code point.
bool natural_name_order(std::string_view a, std::string_view b);

}  // namespace pelnara::lib
