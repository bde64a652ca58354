// Any stored text decodes without fault, and what it decodes to can be
// written back.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lib/project_state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = pelnara::lib::parse_project_config(text);
  (void)pelnara::lib::encode_project_config(config);
  return 0;
}
