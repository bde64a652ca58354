// The script templates sent to Photoshop, composed at build time from
// scripts/ and embedded in the Engine. `Template` has one value per top-level
// script, named as its file (generated with the composed texts).
#pragma once
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

#include "pelnara/base/result.hpp"

#include "pelnara/engine/jscode_templates.hpp"

namespace pelnara::engine::jscode {

struct JavaScriptCode {
  static std::string_view text(Template which);
  static std::size_t slot_count(Template which);
  static std::string_view name(Template which);
};

// The template with its `%s` slots filled from left to right with the
// arguments, which must already be in their script forms; nothing else of
// the template changes. Refuses a wrong number of arguments.
Result<std::string> fill_template(Template which, std::initializer_list<std::string_view> arguments);

}  // namespace pelnara::engine::jscode
