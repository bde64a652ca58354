// A small EXIF reader: finds the EXIF block of a TIFF, JPEG, PNG or WebP file
// and reads the primary image's tags that the program uses. Every offset and
// count is checked against the bytes before it is followed, and the reader
// pulls only the bytes it needs, so a hostile file costs neither memory nor a
// crash.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "pelnara/base/psd.hpp"
#include "pelnara/base/result.hpp"

namespace pelnara::base::exif {

enum class Container { tiff, jpeg, png, webp };

// The container the first bytes of a file announce (at most 4096 are looked
// at); none for anything else.
std::optional<Container> recognise_container(std::span<const std::uint8_t> head);

struct Tags {
  // The first value of the Orientation tag of the primary image (IFD0), as an
  // unsigned number; none when the tag is absent.
  std::optional<std::uint32_t> orientation;
};

// The reader pulls its bytes through the PSD reader's random-access sources.
using Source = psd::ByteSource;

// The tags of a file's EXIF block. A file without an EXIF block (or of
// another container) answers empty tags; a block that cannot be read, or
// whose structure is broken, answers the fault's text.
Result<Tags> read_tags(Source& source);
Result<Tags> read_tags(std::span<const std::uint8_t> file_bytes);
Result<Tags> read_tags(const std::filesystem::path& file);

}  // namespace pelnara::base::exif
