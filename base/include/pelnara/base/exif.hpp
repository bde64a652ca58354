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
#include <string>
#include <string_view>
#include <vector>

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

// --- Carrying a JPEG's EXIF block over to a new JPEG ---

// The TIFF bytes of a JPEG's EXIF block (its first APP1 segment that starts
// with "Exif\0\0", without that prefix); none when the file is no JPEG or
// has no such segment.
Result<std::optional<std::vector<std::uint8_t>>> jpeg_exif_block(Source& source);

// The block made fit for upright pixels without a preview: the primary
// image's Orientation set to 1 and its link to the next directory (IFD1, the
// embedded thumbnail) removed. When IFD1 and everything only it uses lie
// after the rest of the block, they are cut off; otherwise they stay as
// bytes no directory leads to. Other tags and offsets are kept as they are.
Result<std::vector<std::uint8_t>> upright_without_thumbnail(std::span<const std::uint8_t> tiff);

// The JPEG with `tiff` as its EXIF segment, after the start of image and any
// APP0 (JFIF) segments; EXIF segments it had are dropped, the rest is kept.
Result<std::string> with_exif_block(std::string_view jpeg, std::span<const std::uint8_t> tiff);

}  // namespace pelnara::base::exif
