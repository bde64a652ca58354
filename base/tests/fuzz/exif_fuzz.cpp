// Any byte string: read it as an image file's EXIF block.
#include <cstddef>
#include <cstdint>
#include <span>

#include "pelnara/base/exif.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)pelnara::base::exif::read_tags(std::span<const std::uint8_t>(data, size));
  return 0;
}
