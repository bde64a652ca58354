// How request values are written into script text (ExtendScript, ES3).
#pragma once
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "pelnara/base/result.hpp"

namespace pelnara::engine::jscode {

// A value's truth: everything is true except false, null, 0, the empty text,
// the empty list and the empty object (so the text "false" is true).
bool is_true(const nlohmann::ordered_json& value);

// Word form: the truth as the bare word true or false.
std::string script_word(const nlohmann::ordered_json& value);

// Slash path: every backslash turned into a forward slash, nothing else.
std::string slash_path(std::string_view text);

// Normalised path: the text read as a Windows path and written with forward
// slashes; runs of separators collapse (except the two opening a network
// path), "." segments and a trailing separator go, ".." and letter case stay,
// the empty text becomes ".".
std::string normalised_path(std::string_view text);

// The body of a double-quoted script string holding exactly `text`: `"`,
// `\`, control characters, U+2028 and U+2029 are escaped, everything else is
// written as itself (ordinary paths stay byte-identical).
std::string quoted_text(std::string_view text);

// The two path slots, ready to stand between the template's double quotes.
inline std::string script_slash_path(std::string_view text) { return quoted_text(slash_path(text)); }
inline std::string script_path(std::string_view text) { return quoted_text(normalised_path(text)); }

// Literal text, a bare script expression: texts in single quotes (double
// quotes when the text holds a single quote and no double quote), integers
// in decimal, other numbers as their shortest round-trip decimal, true,
// false, null, lists and objects (members in received order). Refuses
// non-finite numbers and text that is not UTF-8.
Result<std::string> script_literal(const nlohmann::ordered_json& value);

// JSON text, a bare script expression: members in received order, ", " and
// ": " between items, every character outside printable ASCII escaped,
// numbers as in the literal form. Same refusals.
Result<std::string> script_json(const nlohmann::ordered_json& value);

// A number as the literal form writes it: 300.0, 0.5, 1e+16, 1e-05, -2.5.
Result<std::string> number_text(double value);

}  // namespace pelnara::engine::jscode
