// Turns raw interleaved 8-bit RGB into a flat PackBits PSD (composite only):
// psd_bench_input <raw rgb> <width> <height> <out.psd>
#include <fstream>
#include <iostream>
#include <string>

#include "psd_test_writer.hpp"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: psd_bench_input <raw rgb> <width> <height> <out.psd>\n";
    return 2;
  }
  std::uint32_t w = std::stoul(argv[2]), h = std::stoul(argv[3]);
  std::ifstream in(argv[1], std::ios::binary);
  std::string raw{std::istreambuf_iterator<char>(in), {}};
  // Widening w first keeps the product from wrapping at 32 bits. A file that cannot be opened
  // reads as empty and is rejected here for any non-zero size.
  if (raw.size() != std::size_t{w} * h * 3) {
    std::cerr << "raw data is not " << w << "x" << h << " RGB\n";
    return 1;
  }
  pelnara::test::PsdSpec spec;
  spec.width = w, spec.height = h, spec.dpi = 300;
  spec.planes.assign(3, std::vector<std::uint16_t>(std::size_t{w} * h));
  // Splits the pixels into planes: green of pixel 2 comes from raw[7]. Without the cast, a signed
  // char 0xFF would be stored as 65535, not 255.
  for (std::size_t i = 0; i < std::size_t{w} * h; ++i)
    for (int c = 0; c < 3; ++c) spec.planes[c][i] = static_cast<std::uint8_t>(raw[i * 3 + c]);
  std::ofstream(argv[4], std::ios::binary) << pelnara::test::write_psd(spec);
  return 0;
}
