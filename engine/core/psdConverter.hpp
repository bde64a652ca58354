// One PSD file's stored composite written as a JPEG or PNG file into a
// folder. Rows stream from the file through the encoder into a temporary
// beside the output, so a conversion holds neither the picture nor the
// encoded file whole in memory. Every failure ends up in the result record.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "json.hpp"

namespace pelnara::engine::psdConverter {

inline constexpr int JPEG_QUALITY = 100;

struct Colour {
  std::uint8_t red = 255, green = 255, blue = 255;
};

// The result record, members in this order: status ("success" or "error"),
// file (the input path normalised), output (the written path normalised, or
// null), message ("Conversion successful" or "<kind>: <text>"), width and
// height (null until the composite was read), dpi ([horizontal, vertical]
// when the document records a resolution, else null). Never throws.
//
// The format is trimmed and lower-cased; "jpg" and "jpeg" write "<stem>.jpg"
// (transparency laid over `background`, quality 100, 4:4:4, optimised
// Huffman tables), "png" writes "<stem>.png" (grey stays grey, palettes stay
// palettes, transparency kept; CMYK becomes RGB, other layouts RGBA) with the
// strongest compression. An existing output file is replaced atomically.
Json convert_psd(std::string_view file_path, std::string_view output_dir, std::string_view output_format = "jpg",
                 Colour background = {});

// The path with repeated "/" collapsed, "." components and a trailing "/"
// dropped (".." stays); "." for the empty text.
std::string normalised_path(std::string_view path);

}  // namespace pelnara::engine::psdConverter
