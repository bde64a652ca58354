// Writes small valid PSD and PSB files of every mode and depth as the
// fuzzer's seeds.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <vector>

#include "psd_test_writer.hpp"

using pelnara::test::PsdSpec;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: psd_fuzz_seeds <folder>\n";
    return 2;
  }
  std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir);
  // Fields are filled by position in the tables below. Those with default initialisers may be left
  // out, so most rows end at the layer count.
  struct Seed {
    std::uint16_t mode, depth, channels;
    bool rle, psb, lr16;
    std::int16_t layers;
    const char* layer_key = nullptr;         // an empty tagged block, such as "Mtrn"
    std::vector<std::uint32_t> alpha_ids{};  // resource 1053
  } seeds[] = {
      {3, 8, 3, true, false, false, 0},  {3, 8, 4, true, false, false, -1},  {3, 8, 3, false, false, false, 1},
      {1, 8, 2, true, false, false, -1}, {4, 8, 4, true, false, false, 0},   {4, 8, 5, false, false, false, -1},
      {3, 16, 4, true, false, true, -1}, {1, 16, 1, false, true, false, 0},  {3, 8, 3, true, true, false, -1},
      {0, 1, 1, true, false, false, 0},  {2, 8, 1, true, false, false, 0},   {2, 8, 1, false, true, false, 0},
      {9, 8, 3, true, false, false, 0},  {9, 16, 4, false, false, true, -1}, {8, 8, 2, true, false, false, -1},
      {7, 8, 4, true, false, false, 0},  {1, 32, 2, false, false, true, -1}, {3, 32, 3, true, true, false, 0},
  };
  // The other markings of a transparent composite, and saved selections.
  const Seed marked[] = {
      {3, 8, 4, true, false, false, 2, "Mtrn"},          {3, 16, 4, false, false, true, 1, "Mt16"},
      {1, 32, 2, true, true, true, 1, "Mt32"},           {3, 8, 5, true, false, false, 0, nullptr, {3, 0}},
      {1, 8, 3, false, true, false, 0, nullptr, {2, 5}},
  };
  std::vector<Seed> all(std::begin(seeds), std::end(seeds));
  all.insert(all.end(), std::begin(marked), std::end(marked));
  int n = 0;
  for (const auto& s : all) {
    PsdSpec spec;
    spec.mode = s.mode, spec.depth = s.depth, spec.rle = s.rle, spec.psb = s.psb;
    spec.width = 11, spec.height = 5;
    for (unsigned c = 0; c < s.channels; ++c) {
      std::vector<std::uint16_t> plane(spec.width * spec.height);
      // One-bit planes alternate in runs of three samples. The others start with 20 equal samples,
      // the first row and most of the second, which gives RLE something to pack, and then a
      // varying pattern. For channel 1, sample 20 is 20 * 37 + 11 = 751, stored as 239 at depth 8
      // and as 751 at depth 16.
      for (std::size_t i = 0; i < plane.size(); ++i)
        plane[i] = static_cast<std::uint16_t>(
            s.depth == 1 ? (i / 3) % 2 : (i < 20 ? 40 * c : i * 37 + c * 11) % (s.depth == 16 ? 65536 : 256));
      spec.planes.push_back(plane);
      if (s.depth == 32) spec.float_planes.emplace_back(plane.begin(), plane.end());
    }
    // Sample 0 becomes -0.1 and sample 255 becomes 1.175, so both ends of the range are exceeded.
    for (auto& plane : spec.float_planes)
      for (auto& v : plane) v = v / 200.0f - 0.1f;  // linear light, a little outside 0..1
    // Zero leaves the layer count unset in the spec; negative counts are passed on as they are.
    if (s.layers) spec.layer_count = s.layers;
    spec.layer_count_in_lr16 = s.lr16;
    if (s.layer_key) spec.layer_keys = {s.layer_key};
    if (!s.alpha_ids.empty()) spec.alpha_ids = s.alpha_ids;
    spec.dpi = 300;
    if (s.mode == 8) spec.palette.assign(40, 1);  // duotone inks
    if (s.mode == 2) {
      // The values wrap at a byte, so entry 52 holds 260 - 256 = 4.
      for (int i = 0; i < 768; ++i) spec.palette.push_back(static_cast<std::uint8_t>(i * 5));
      spec.transparent_index = 3;
    }
    // The number runs on through both tables, and the extension follows the psb flag: the eighth
    // seed is "seed7.psb".
    std::ofstream(dir / ("seed" + std::to_string(n++) + (s.psb ? ".psb" : ".psd")), std::ios::binary)
        << pelnara::test::write_psd(spec);
  }
  return 0;
}
