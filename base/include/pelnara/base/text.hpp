// UTF-8 and JSON text helpers.
#pragma once
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "pelnara/base/result.hpp"

namespace pelnara::base {

// Every maximal invalid subsequence replaced by U+FFFD (the WHATWG rule).
std::string utf8_lossy(std::string_view bytes);

// Strict validation; the error names the offset of the first invalid byte.
Result<void> utf8_validate(std::string_view bytes);

// Compact JSON (no white space) with object members in ascending byte order
// of their names; invalid UTF-8 inside strings becomes U+FFFD.
std::string to_compact_json(const nlohmann::json& value);

// Without the leading and trailing ASCII white space (blank, \t, \n, \v,
// \f, \r); other bytes, NUL and non-ASCII spaces included, stay.
std::string_view trim_ascii(std::string_view text);

// A-Z as a-z; every other byte as it is.
std::string ascii_lower(std::string_view text);

// The value of one hexadecimal digit (either case), or -1.
int hex_value(char c);

}  // namespace pelnara::base
