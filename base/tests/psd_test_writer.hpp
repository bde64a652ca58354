// A small PSD/PSB writer for test fixtures: composite image data only, with
// an optional layer count (no layer records), empty tagged blocks in the
// layer section and a few image resources.
#pragma once
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pelnara::test {

struct PsdSpec {
  bool psb = false;
  // 0 bitmap, 1 grey, 2 indexed, 3 RGB, 4 CMYK, 7 multichannel, 8 duotone, 9 Lab
  std::uint16_t mode = 3;
  std::uint16_t depth = 8;
  std::uint32_t width = 0, height = 0;
  // One plane per stored channel, width * height samples each, as stored
  // (0/1 for bitmap, 0..65535 for 16 bits); float_planes instead at 32 bits.
  std::vector<std::vector<std::uint16_t>> planes;
  std::vector<std::vector<float>> float_planes;
  bool rle = true;
  std::optional<std::int16_t> layer_count;
  bool layer_count_in_lr16 = false;  // as written for 16-bit documents
  // Keys of empty tagged blocks after the global mask ("Mtrn", ...).
  std::vector<std::string> layer_keys;
  std::optional<std::vector<std::uint32_t>> alpha_ids;  // resource 1053
  std::optional<double> dpi;
  std::vector<std::uint8_t> palette;  // colour mode data: 768 bytes planar for indexed
  std::optional<std::uint16_t> transparent_index;
};

namespace psd_detail {
inline void put(std::string& s, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) s.push_back(static_cast<char>(v >> (8 * i) & 0xff));
}
inline std::string packbits(const std::string& row) {
  std::string out;
  std::size_t i = 0, n = row.size();
  while (i < n) {
    std::size_t run = 1;
    while (i + run < n && run < 128 && row[i + run] == row[i]) ++run;
    if (run >= 2) {
      out.push_back(static_cast<char>(1 - static_cast<int>(run)));
      out.push_back(row[i]);
      i += run;
      continue;
    }
    std::size_t start = i, len = 0;
    while (i < n && len < 128 && !(i + 1 < n && row[i + 1] == row[i])) ++i, ++len;
    if (len == 0) ++i, len = 1;
    out.push_back(static_cast<char>(len - 1));
    out.append(row, start, len);
  }
  return out;
}
}  // namespace psd_detail

inline std::string write_psd(const PsdSpec& spec) {
  using psd_detail::put;
  std::string s = "8BPS";
  put(s, spec.psb ? 2 : 1, 2);
  put(s, 0, 6);
  put(s, spec.depth == 32 ? spec.float_planes.size() : spec.planes.size(), 2);
  put(s, spec.height, 4);
  put(s, spec.width, 4);
  put(s, spec.depth, 2);
  put(s, spec.mode, 2);

  put(s, spec.palette.size(), 4);
  s.append(spec.palette.begin(), spec.palette.end());

  std::string resources;
  if (spec.dpi) {
    resources += "8BIM";
    put(resources, 1005, 2);
    put(resources, 0, 2);
    put(resources, 16, 4);
    auto fixed = static_cast<std::uint32_t>(*spec.dpi * 65536.0 + 0.5);
    put(resources, fixed, 4), put(resources, 1, 2), put(resources, 1, 2);
    put(resources, fixed, 4), put(resources, 1, 2), put(resources, 1, 2);
  }
  if (spec.transparent_index) {
    resources += "8BIM";
    put(resources, 1047, 2);
    put(resources, 0, 2);
    put(resources, 2, 4);
    put(resources, *spec.transparent_index, 2);
  }
  if (spec.alpha_ids) {
    resources += "8BIM";
    put(resources, 1053, 2);
    put(resources, 0, 2);
    put(resources, spec.alpha_ids->size() * 4, 4);
    for (auto id : *spec.alpha_ids) put(resources, id, 4);
  }
  put(s, resources.size(), 4);
  s += resources;

  int wide = spec.psb ? 8 : 4;
  std::string layers;
  if (spec.layer_count && !spec.layer_count_in_lr16) {
    put(layers, 2, wide);
    put(layers, static_cast<std::uint16_t>(*spec.layer_count), 2);
  } else if (spec.layer_count) {
    put(layers, 0, wide);  // empty layer info
    put(layers, 0, 4);     // empty global mask
    layers += "8BIMLr16";
    put(layers, 4, wide);
    put(layers, static_cast<std::uint16_t>(*spec.layer_count), 2);
    put(layers, 0, 2);
  }
  if (!spec.layer_keys.empty()) {
    if (layers.empty()) put(layers, 0, wide);                               // empty layer info
    if (!spec.layer_count || !spec.layer_count_in_lr16) put(layers, 0, 4);  // empty global mask
    for (const auto& key : spec.layer_keys) {
      layers += "8BIM" + key;
      bool long_length = key == "Mtrn" || key == "Mt16" || key == "Mt32";
      put(layers, 0, spec.psb && long_length ? 8 : 4);
    }
  }
  put(s, layers.size(), wide);
  s += layers;

  std::size_t row_bytes = spec.depth == 1 ? (spec.width + 7) / 8 : spec.width * (spec.depth / 8);
  std::vector<std::string> rows;
  auto channels = spec.depth == 32 ? spec.float_planes.size() : spec.planes.size();
  for (std::size_t c = 0; c < channels; ++c)
    for (std::uint32_t y = 0; y < spec.height; ++y) {
      std::string row(row_bytes, '\0');
      for (std::uint32_t x = 0; x < spec.width; ++x) {
        std::size_t i = y * spec.width + x;
        if (spec.depth == 32) {
          std::uint32_t bits = std::bit_cast<std::uint32_t>(spec.float_planes[c][i]);
          for (int k = 0; k < 4; ++k) row[4 * x + k] = static_cast<char>(bits >> (24 - 8 * k) & 0xff);
          continue;
        }
        std::uint16_t v = spec.planes[c][i];
        if (spec.depth == 1) {
          if (v) row[x / 8] = static_cast<char>(row[x / 8] | (0x80 >> (x % 8)));
        } else if (spec.depth == 16) {
          row[2 * x] = static_cast<char>(v >> 8), row[2 * x + 1] = static_cast<char>(v & 0xff);
        } else {
          row[x] = static_cast<char>(v);
        }
      }
      rows.push_back(spec.rle ? psd_detail::packbits(row) : row);
    }
  put(s, spec.rle ? 1 : 0, 2);
  if (spec.rle)
    for (const auto& row : rows) put(s, row.size(), spec.psb ? 4 : 2);
  for (const auto& row : rows) s += row;
  return s;
}

// Mattes the colour channels against white as Photoshop stores a document
// with transparency: stored = colour * a + white * (1 - a), where the alpha
// is the given plane (by default the one after the colour channels) and
// white is the full level (the neutral level for a and b of Lab).
inline void matte_against_white(PsdSpec& spec, unsigned colour_channels, std::optional<unsigned> alpha_plane = {}) {
  const unsigned alpha = alpha_plane.value_or(colour_channels);
  if (spec.depth == 32) {
    auto& p = spec.float_planes;
    for (std::size_t i = 0; i < p[alpha].size(); ++i) {
      float a = p[alpha][i];
      for (unsigned c = 0; c < colour_channels; ++c) p[c][i] = p[c][i] * a + (1 - a);
    }
    return;
  }
  double full = spec.depth == 16 ? 65535 : 255;
  double neutral = spec.depth == 16 ? 32768 : 128;
  auto& p = spec.planes;
  for (std::size_t i = 0; i < p[alpha].size(); ++i) {
    double a = p[alpha][i] / full;
    for (unsigned c = 0; c < colour_channels; ++c) {
      double white = spec.mode == 9 && c > 0 ? neutral : full;
      p[c][i] = static_cast<std::uint16_t>(std::lround(p[c][i] * a + white * (1 - a)));
    }
  }
}

}  // namespace pelnara::test
