// EXIF blocks as cameras write them, for the tests of the code that turns
// photos upright by their orientation or carries metadata from one JPEG to
// the next: IFD0 (Make, Model, Orientation and the link to the Exif
// directory), the Exif directory (DateTimeOriginal) and IFD1 with an
// embedded JPEG thumbnail.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace pelnara::testing {

struct CameraExif {
  std::uint16_t orientation = 6;
  std::string make = "Pelnara Optics";
  std::string model = "PX-100 Mark II";
  std::string date_time_original = "2024:01:01 12:34:56";
  std::string thumbnail = std::string("\xff\xd8\xff\xd9", 4);
  bool little_endian = true;
  // IFD1 and the thumbnail after everything else (as most cameras write
  // them), or between IFD0 and the Exif directory.
  bool thumbnail_last = true;
};

// The TIFF bytes of the block (what follows "Exif\0\0").
inline std::vector<std::uint8_t> camera_exif_block(const CameraExif& c) {
  std::vector<std::uint8_t> b;
  const bool le = c.little_endian;
  auto at16 = [&](std::size_t at, std::uint32_t v) {
    b[at + (le ? 0 : 1)] = static_cast<std::uint8_t>(v & 0xFF);
    b[at + (le ? 1 : 0)] = static_cast<std::uint8_t>(v >> 8 & 0xFF);
  };
  auto at32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + (le ? i : 3 - i)] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  auto grow = [&](std::size_t n) {
    const std::size_t at = b.size();
    b.resize(at + n + (n & 1), 0);  // values start on even offsets
    return at;
  };
  auto text = [&](const std::string& s) {
    const std::size_t at = grow(s.size() + 1);
    std::copy(s.begin(), s.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
    return at;
  };
  // One directory of `count` entries; answers its offset.
  auto directory = [&](std::size_t count) {
    const std::size_t at = grow(2 + 12 * count + 4);
    at16(at, static_cast<std::uint32_t>(count));
    return at;
  };
  auto entry = [&](std::size_t dir, int i, std::uint16_t tag, std::uint16_t type, std::uint32_t count,
                   std::uint32_t value) {
    const std::size_t e = dir + 2 + 12 * static_cast<std::size_t>(i);
    at16(e, tag);
    at16(e + 2, type);
    at32(e + 4, count);
    if (type == 3 && count == 1) at16(e + 8, value);
    else at32(e + 8, value);
  };

  b.resize(8, 0);
  b[0] = b[1] = le ? 'I' : 'M';
  at16(2, 42);
  at32(4, 8);
  const std::size_t ifd0 = directory(4);
  const auto make = static_cast<std::uint32_t>(text(c.make));
  const auto model = static_cast<std::uint32_t>(text(c.model));
  auto write_ifd1 = [&] {
    const std::size_t ifd1 = directory(3);
    const auto thumb = static_cast<std::uint32_t>(grow(c.thumbnail.size()));
    std::copy(c.thumbnail.begin(), c.thumbnail.end(), b.begin() + thumb);
    entry(ifd1, 0, 0x0103, 3, 1, 6);  // Compression: JPEG
    entry(ifd1, 1, 0x0201, 4, 1, thumb);
    entry(ifd1, 2, 0x0202, 4, 1, static_cast<std::uint32_t>(c.thumbnail.size()));
    at32(ifd0 + 2 + 12 * 4, static_cast<std::uint32_t>(ifd1));
  };
  if (!c.thumbnail_last) write_ifd1();
  const std::size_t exif = directory(1);
  const auto date = static_cast<std::uint32_t>(text(c.date_time_original));
  entry(exif, 0, 0x9003, 2, static_cast<std::uint32_t>(c.date_time_original.size() + 1), date);
  entry(ifd0, 0, 0x010F, 2, static_cast<std::uint32_t>(c.make.size() + 1), make);
  entry(ifd0, 1, 0x0110, 2, static_cast<std::uint32_t>(c.model.size() + 1), model);
  entry(ifd0, 2, 0x0112, 3, 1, c.orientation);
  entry(ifd0, 3, 0x8769, 4, 1, static_cast<std::uint32_t>(exif));
  if (c.thumbnail_last) write_ifd1();
  return b;
}

// The JPEG with the block in an APP1 segment right after its start marker.
inline std::string with_exif_segment(const std::string& jpeg, const std::vector<std::uint8_t>& tiff) {
  const std::size_t length = 2 + 6 + tiff.size();
  std::string segment{'\xFF', '\xE1', static_cast<char>(length >> 8), static_cast<char>(length & 0xFF)};
  segment.append("Exif\0\0", 6);
  segment.append(tiff.begin(), tiff.end());
  return jpeg.substr(0, 2) + segment + jpeg.substr(2);
}

// The JPEG as a camera stores it for this Orientation value.
inline std::string with_orientation(const std::string& jpeg, std::uint16_t orientation) {
  return with_exif_segment(jpeg, camera_exif_block({.orientation = orientation}));
}

}  // namespace pelnara::testing
