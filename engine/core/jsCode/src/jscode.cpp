/*
 * Looks script templates up in the table composed at build time and fills their slots. The three
 * accessors share one bounds-checked lookup, and fill_template takes the text, the slot count and
 * the name for its refusal from them. The lookup indexes by enum value, an order proved at compile
 * time.
 */
#include "pelnara/engine/jscode.hpp"

#include <iterator>

#include "pelnara/engine/jscode_composed.hpp"

namespace pelnara::engine::jscode {

namespace {

constexpr bool in_enum_order() {
  for (std::size_t i = 0; i < std::size(composed::templates); ++i)
    if (static_cast<std::size_t>(composed::templates[i].which) != i) return false;
  return true;
}
static_assert(in_enum_order(), "a template's entry is at its enum value");

const composed::Entry* entry(Template which) {
  auto at = static_cast<std::size_t>(which);
  return at < std::size(composed::templates) ? &composed::templates[at] : nullptr;
}

}  // namespace

std::string_view JavaScriptCode::text(Template which) {
  const auto* found = entry(which);
  return found ? found->text : std::string_view();
}

std::size_t JavaScriptCode::slot_count(Template which) {
  const auto* found = entry(which);
  return found ? found->slots : 0;
}

std::string_view JavaScriptCode::name(Template which) {
  const auto* found = entry(which);
  return found ? found->name : std::string_view();
}

Result<std::string> fill_template(Template which, std::initializer_list<std::string_view> arguments) {
  std::string_view text = JavaScriptCode::text(which);
  // Checked before the loop, which steps through the arguments with no bound of its own. A value
  // outside the table has empty text and no slots.
  if (arguments.size() != JavaScriptCode::slot_count(which))
    return fail(std::string(JavaScriptCode::name(which)) + " takes " +
                std::to_string(JavaScriptCode::slot_count(which)) + " values, not " + std::to_string(arguments.size()));
  std::string out;
  std::size_t reserve = text.size();
  for (auto a : arguments) reserve += a.size();
  out.reserve(reserve);
  auto argument = arguments.begin();
  std::size_t from = 0;
  // The build step guarantees that every percent sign is a slot.
  for (std::size_t at = text.find('%'); at != std::string_view::npos; at = text.find('%', from)) {
    out.append(text.substr(from, at - from));
    // The argument goes to the output and is not searched again, so a percent sign inside it is no
    // slot: "a=%s;" with "5%" gives "a=5%;".
    out.append(*argument++);
    from = at + 2;
  }
  out.append(text.substr(from));
  return out;
}

}  // namespace pelnara::engine::jscode
