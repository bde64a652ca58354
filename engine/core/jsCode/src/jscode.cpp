#include "pelnara/engine/jscode.hpp"

#include "pelnara/engine/jscode_composed.hpp"

namespace pelnara::engine::jscode {

std::string_view JavaScriptCode::text(Template which) {
  switch (which) {
    case Template::photoshopVersion: return composed::photoshopVersion;
    case Template::dafaultFill: return composed::dafaultFill;
    case Template::customFill: return composed::customFill;
  }
  return {};
}

std::size_t JavaScriptCode::slot_count(Template which) {
  switch (which) {
    case Template::photoshopVersion: return composed::photoshopVersion_slots;
    case Template::dafaultFill: return composed::dafaultFill_slots;
    case Template::customFill: return composed::customFill_slots;
  }
  return 0;
}

std::string_view JavaScriptCode::name(Template which) {
  switch (which) {
    case Template::photoshopVersion: return "photoshopVersion";
    case Template::dafaultFill: return "dafaultFill";
    case Template::customFill: return "customFill";
  }
  return {};
}

tl::expected<std::string, std::string> fill_template(Template which, std::initializer_list<std::string_view> arguments) {
  std::string_view text = JavaScriptCode::text(which);
  if (arguments.size() != JavaScriptCode::slot_count(which))
    return tl::unexpected(std::string(JavaScriptCode::name(which)) + " takes " +
                          std::to_string(JavaScriptCode::slot_count(which)) + " values, not " +
                          std::to_string(arguments.size()));
  std::string out;
  std::size_t reserve = text.size();
  for (auto a : arguments) reserve += a.size();
  out.reserve(reserve);
  auto argument = arguments.begin();
  std::size_t from = 0;
  // The build step guarantees that every percent sign is a slot.
  for (std::size_t at = text.find('%'); at != std::string_view::npos; at = text.find('%', from)) {
    out.append(text.substr(from, at - from));
    out.append(*argument++);
    from = at + 2;
  }
  out.append(text.substr(from));
  return out;
}

}  // namespace pelnara::engine::jscode
