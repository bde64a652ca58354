// UTF-8 and JSON text helpers.
#pragma once
#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "pelnara/base/result.hpp"

namespace pelnara::base {

// A std::string that dies at the end of the caller's statement. A function
// that answers a view into its argument deletes an overload taking one, so
// the view cannot outlive the text it points into.
template <typename T>
concept temporary_string = std::same_as<std::remove_cvref_t<T>, std::string> && !std::is_lvalue_reference_v<T>;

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
template <temporary_string T>
std::string_view trim_ascii(T&& text) = delete;

// A-Z as a-z; every other byte as it is.
std::string ascii_lower(std::string_view text);

// The value of one hexadecimal digit (either case), or -1.
int hex_value(char c);

}  // namespace pelnara::base
