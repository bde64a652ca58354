#include "pelnara/base/psd.hpp"

#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "pelnara/base/crypto.hpp"
#include "psd_test_writer.hpp"

using namespace pelnara::base;
using namespace pelnara::base::psd;
using pelnara::test::PsdSpec;
using pelnara::test::write_psd;
namespace fs = std::filesystem;

namespace {

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

tl::expected<Composite, std::string> decode(const std::string& file, PixelFormat format) {
  MemorySource source(bytes_of(file));
  return decode_composite(source, format);
}

// A plane with a different value at each pixel, so channel or row mix-ups show.
std::vector<std::uint16_t> pattern(std::uint32_t w, std::uint32_t h, unsigned seed, unsigned modulo) {
  std::vector<std::uint16_t> p(w * h);
  for (std::uint32_t i = 0; i < w * h; ++i) p[i] = static_cast<std::uint16_t>((i * 7 + seed * 31 + (i / w) * 3) % modulo);
  // Flat stretches so that PackBits writes repeat runs as well as literals.
  for (std::uint32_t i = 0; i < w * h / 3; ++i) p[i] = static_cast<std::uint16_t>(seed % modulo);
  return p;
}

struct ModeCase {
  std::string name;
  PsdSpec spec;
  // Expected RGBA of pixel i from the stored planes.
  std::function<std::array<int, 4>(const PsdSpec&, std::size_t)> rgba;
  unsigned native_samples;
};

int s8(const PsdSpec& s, unsigned c, std::size_t i) {
  unsigned v = s.planes[c][i];
  return s.depth == 16 ? static_cast<int>((v * 255 + 32767) / 65535) : static_cast<int>(v);
}

PsdSpec spec(std::uint16_t mode, std::uint16_t depth, unsigned channels, bool rle, std::uint32_t w = 300,
             std::uint32_t h = 7) {
  PsdSpec s;
  s.mode = mode, s.depth = depth, s.width = w, s.height = h, s.rle = rle;
  unsigned modulo = depth == 16 ? 65536 : depth == 1 ? 2 : 256;
  for (unsigned c = 0; c < channels; ++c) s.planes.push_back(pattern(w, h, c + 1, modulo));
  return s;
}

std::vector<ModeCase> mode_cases() {
  auto rgb = [](const PsdSpec& s, std::size_t i) { return std::array{s8(s, 0, i), s8(s, 1, i), s8(s, 2, i), 255}; };
  auto rgba = [](const PsdSpec& s, std::size_t i) {
    return std::array{s8(s, 0, i), s8(s, 1, i), s8(s, 2, i), s8(s, 3, i)};
  };
  auto grey = [](const PsdSpec& s, std::size_t i) { int g = s8(s, 0, i); return std::array{g, g, g, 255}; };
  auto grey_alpha = [](const PsdSpec& s, std::size_t i) {
    int g = s8(s, 0, i);
    return std::array{g, g, g, s8(s, 1, i)};
  };
  auto cmyk = [](const PsdSpec& s, std::size_t i) {  // stored inverted: value = 255 - ink
    int k = s8(s, 3, i);
    auto ch = [&](unsigned c) { return (s8(s, c, i) * k + 127) / 255; };
    return std::array{ch(0), ch(1), ch(2), 255};
  };
  auto bitmap = [](const PsdSpec& s, std::size_t i) { int g = s.planes[0][i] ? 0 : 255; return std::array{g, g, g, 255}; };
  auto indexed = [](const PsdSpec& s, std::size_t i) {
    unsigned idx = s.planes[0][i];
    int a = s.transparent_index && idx == *s.transparent_index ? 0 : 255;
    return std::array{int(s.palette[idx]), int(s.palette[256 + idx]), int(s.palette[512 + idx]), a};
  };

  std::vector<ModeCase> cases;
  cases.push_back({"rgb_raw", spec(3, 8, 3, false), rgb, 3});
  cases.push_back({"rgb_rle", spec(3, 8, 3, true), rgb, 3});
  auto a = spec(3, 8, 4, true);
  a.layer_count = -1;
  cases.push_back({"rgba_negative_layer_count", a, rgba, 4});
  auto extra = spec(3, 8, 4, true);
  extra.layer_count = 2;  // a saved selection, not transparency
  cases.push_back({"rgb_with_extra_channel", extra, rgb, 3});
  cases.push_back({"grey_rle", spec(1, 8, 1, true), grey, 1});
  auto ga = spec(1, 8, 2, false);
  ga.layer_count = -3;
  cases.push_back({"grey_alpha_raw", ga, grey_alpha, 2});
  cases.push_back({"cmyk_rle", spec(4, 8, 4, true), cmyk, 4});
  cases.push_back({"rgb16_raw", spec(3, 16, 3, false), rgb, 3});
  auto a16 = spec(3, 16, 4, true);
  a16.layer_count = -1;
  a16.layer_count_in_lr16 = true;
  cases.push_back({"rgba16_count_in_lr16", a16, rgba, 4});
  cases.push_back({"bitmap_rle", spec(0, 1, 1, true, 13), bitmap, 1});
  auto p = spec(2, 8, 1, true);
  for (int c = 0; c < 3; ++c)
    for (int i = 0; i < 256; ++i) p.palette.push_back(static_cast<std::uint8_t>(i * (c + 2)));
  p.transparent_index = 5;
  cases.push_back({"indexed_with_transparent_entry", p, indexed, 1});
  auto psb = spec(3, 8, 4, true, 31000, 2);  // wider than a PSD may be
  psb.psb = true;
  psb.layer_count = -1;
  cases.push_back({"psb_rle_wider_than_psd", psb, rgba, 4});
  auto psb_raw = spec(1, 16, 1, false);
  psb_raw.psb = true;
  cases.push_back({"psb_grey16_raw", psb_raw, grey, 1});
  return cases;
}

}  // namespace

TEST(PsdReader, DecodesEveryModeInEveryFormat) {
  for (const auto& c : mode_cases()) {
    SCOPED_TRACE(c.name);
    auto file = write_psd(c.spec);
    auto out = decode(file, PixelFormat::rgba);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->info.width, c.spec.width);
    EXPECT_EQ(out->info.height, c.spec.height);
    EXPECT_EQ(out->info.large_document, c.spec.psb);
    ASSERT_EQ(out->pixels.size(), std::size_t{c.spec.width} * c.spec.height * 4);
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < std::size_t{c.spec.width} * c.spec.height; ++i) {
      auto want = c.rgba(c.spec, i);
      for (int k = 0; k < 4; ++k) wrong += out->pixels[i * 4 + k] != want[k];
    }
    EXPECT_EQ(wrong, 0u);

    auto rgb = decode(file, PixelFormat::rgb);
    ASSERT_TRUE(rgb);
    for (std::size_t i = 0; i < rgb->pixels.size() / 3; ++i)
      ASSERT_EQ(0, std::memcmp(&rgb->pixels[i * 3], &out->pixels[i * 4], 3)) << "pixel " << i;

    auto native = decode(file, PixelFormat::native);
    ASSERT_TRUE(native);
    EXPECT_EQ(native->samples_per_pixel, c.native_samples);
    if (c.spec.mode == 4) {  // native CMYK is the ink amount
      EXPECT_EQ(native->pixels[0], 255 - s8(c.spec, 0, 0));
      EXPECT_EQ(native->pixels[3], 255 - s8(c.spec, 3, 0));
    } else if (c.spec.mode == 2) {
      EXPECT_EQ(native->pixels[100], c.spec.planes[0][100]);
    }
  }
}

TEST(PsdReader, KeepsResolutionAndLayerCount) {
  auto s = spec(3, 8, 4, true, 4, 4);
  s.dpi = 300.5;
  s.layer_count = -2;
  auto file = write_psd(s);
  MemorySource source(bytes_of(file));
  auto reader = CompositeReader::open(source);
  ASSERT_TRUE(reader) << reader.error();
  ASSERT_TRUE(reader->info().resolution);
  EXPECT_DOUBLE_EQ(reader->info().resolution->horizontal_dpi, 300.5);
  EXPECT_DOUBLE_EQ(reader->info().resolution->vertical_dpi, 300.5);
  EXPECT_EQ(reader->info().layer_count, -2);
  EXPECT_TRUE(reader->info().has_alpha);
  EXPECT_FALSE(decode(write_psd(spec(3, 8, 3, true, 4, 4)), PixelFormat::rgb)->info.resolution);
}

TEST(PsdReader, StreamsRowsFromAFileAndStopsAfterTheLast) {
  auto s = spec(3, 8, 3, true, 700, 50);
  auto file = write_psd(s);
  auto path = fs::temp_directory_path() / ("pelnara-psd-" + hex_lower(random_bytes(6)) + ".psd");
  std::ofstream(path, std::ios::binary) << file;
  auto source = FileSource::open(path);
  ASSERT_TRUE(source) << source.error();
  auto reader = CompositeReader::open(**source);
  ASSERT_TRUE(reader);
  auto whole = decode(file, PixelFormat::rgb);
  std::vector<std::uint8_t> row(reader->row_bytes(PixelFormat::rgb));
  for (std::uint32_t y = 0; y < 50; ++y) {
    ASSERT_TRUE(reader->read_row(row, PixelFormat::rgb));
    ASSERT_EQ(0, std::memcmp(row.data(), whole->pixels.data() + y * row.size(), row.size())) << "row " << y;
  }
  EXPECT_FALSE(reader->read_row(row, PixelFormat::rgb));
  fs::remove(path);

  auto folder = FileSource::open(fs::temp_directory_path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "Is a directory (os error 21)");
  EXPECT_EQ(FileSource::open("/nonexistent/x.psd").error(), "No such file or directory (os error 2)");
}

namespace {
std::string patch(std::string s, std::size_t at, std::initializer_list<int> bytes) {
  for (int b : bytes) s[at++] = static_cast<char>(b);
  return s;
}
}  // namespace

TEST(PsdReader, RejectsForgedAndUnsupportedFilesWithAClearText) {
  auto base = spec(3, 8, 3, true, 8, 4);
  const std::string good = write_psd(base);
  // The image data starts right after the empty sections: 26 + 4 + 4 + 4.
  const std::size_t compression_at = 38, table_at = 40;
  auto huge = good;  // 30000 x 30000 claimed by a file of a few hundred bytes
  huge = patch(huge, 14, {0, 0, 0x75, 0x30, 0, 0, 0x75, 0x30});
  auto lab = patch(good, 24, {0, 9});
  auto deep = patch(good, 22, {0, 32});
  auto zip = patch(good, compression_at, {0, 2});
  auto short_row = patch(good, table_at, {0, 1});
  auto long_row = patch(good, table_at, {0x7f, 0xff});
  auto overflow = good;  // first row: a repeat run of 128 bytes into an 8-byte row
  std::size_t first_row = table_at + 3 * 4 * 2;
  overflow = patch(overflow, table_at, {0, 2});
  overflow = patch(overflow, first_row, {0x81, 0x00});
  auto layers_past_end = patch(good, 34, {0x7f, 0, 0, 0});
  auto indexed_without_palette = patch(good, 24, {0, 2});
  auto bitmap_at_8_bits = patch(good, 24, {0, 0});

  struct Case {
    const char* name;
    std::string file;
    std::string error;
  } cases[] = {
      {"empty", "", "Not a PSD file: too short for a header"},
      {"signature", patch(good, 0, {'8', 'B', 'P', 'X'}), "Not a PSD file: bad signature"},
      {"version", patch(good, 4, {0, 3}), "Unsupported PSD version 3"},
      {"no channels", patch(good, 12, {0, 0}), "Invalid PSD header: 0 channels"},
      {"too few channels", patch(good, 12, {0, 2}), "Invalid PSD header: too few channels for the colour mode"},
      {"zero width", patch(good, 18, {0, 0, 0, 0}), "Invalid PSD header: size 0x4"},
      {"wider than PSD allows", patch(good, 18, {0, 0, 0x75, 0x31}), "Invalid PSD header: size 30001x4"},
      {"Lab", lab, "Unsupported PSD colour mode: Lab"},
      {"32 bits", deep, "Unsupported PSD bit depth 32 for this colour mode"},
      {"bitmap at 8 bits", bitmap_at_8_bits, "Unsupported PSD bit depth 8 for this colour mode"},
      {"indexed without palette", indexed_without_palette, "Indexed PSD file has no palette"},
      {"zip", zip, "Unsupported PSD compression: ZIP"},
      {"compression 9", patch(good, compression_at, {0, 9}), "Unsupported PSD compression 9"},
      {"huge size, tiny file", huge, "PSD file is truncated (row lengths)"},
      {"row length below a run per 128 bytes", short_row, "PSD image data is damaged (row length too short)"},
      {"row lengths beyond the file", long_row, "PSD file is truncated (image data)"},
      {"run past the row", overflow, "PSD image data is damaged (row 0)"},
      {"layer section beyond the file", layers_past_end, "PSD file is truncated (layer and mask information)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = decode(c.file, PixelFormat::rgba);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), c.error);
  }
}

TEST(PsdReader, EveryTruncationOfAValidFileIsAnError) {
  for (auto s : {spec(3, 8, 4, true, 9, 5), spec(2, 8, 1, false, 9, 5), spec(1, 16, 1, true, 9, 5)}) {
    if (s.mode == 2) s.palette.assign(768, 7);
    s.layer_count = -1;
    s.dpi = 72;
    s.psb = s.depth == 16;
    auto file = write_psd(s);
    ASSERT_TRUE(decode(file, PixelFormat::rgba));
    for (std::size_t n = 0; n < file.size(); ++n) {
      auto out = decode(file.substr(0, n), PixelFormat::rgba);
      ASSERT_FALSE(out) << "prefix of " << n << " bytes decoded";
    }
  }
}

// Files written by ImageMagick, an independent writer, decode to the pixels
// ImageMagick itself reads from them.
namespace {
struct Shell {
  fs::path dir = fs::temp_directory_path() / ("pelnara-psd-im-" + hex_lower(random_bytes(6)));
  Shell() { fs::create_directories(dir); }
  ~Shell() { fs::remove_all(dir); }
  bool run(const std::string& command) { return std::system(command.c_str()) == 0; }
  std::string read(const std::string& name) {
    std::ifstream in(dir / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
};
}  // namespace

TEST(PsdReader, AgreesWithImageMagickFiles) {
  if (!fs::exists("/usr/bin/convert")) GTEST_SKIP() << "ImageMagick is not installed";
  Shell sh;
  struct Case {
    const char* name;
    const char* make;  // ImageMagick arguments that write the fixture
    bool alpha;
    bool psb;
    int tolerance;  // CMYK goes through ImageMagick's own conversion
  } cases[] = {
      {"rgb_rle", "-seed 3 -size 97x61 plasma:fractal -depth 8 -compress RLE", false, false, 0},
      {"rgb_raw", "-size 97x61 gradient:red-blue -depth 8 -compress None", false, false, 0},
      {"rgba_rle", "-size 97x61 gradient:red-none -depth 8 -compress RLE", true, false, 0},
      {"grey", "-size 97x61 gradient:white-black -colorspace Gray -depth 8 -compress RLE", false, false, 0},
      {"cmyk", "-size 97x61 gradient:cyan-yellow -colorspace CMYK -depth 8 -compress RLE", false, false, 1},
      // ImageMagick truncates 16-bit samples to 8 bits; the reader rounds.
      {"rgb16", "-size 97x61 gradient:red-blue -depth 16 -compress RLE", false, false, 1},
      {"psb", "-size 97x61 gradient:green-blue -depth 8 -compress RLE", false, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string psd = std::string(c.name) + (c.psb ? ".psb" : ".psd");
    std::string out = std::string(c.name) + ".rgba";
    std::string prefix = c.psb ? "PSB:" : "";
    ASSERT_TRUE(sh.run("cd " + sh.dir.string() + " && /usr/bin/convert " + c.make + " -density 240 " + prefix + psd +
                       " && /usr/bin/convert -define psd:alpha-unblend=off '" + psd + "[0]' -colorspace sRGB -alpha on -depth 8 rgba:" + out));
    auto file = sh.read(psd);
    auto mine = decode(file, PixelFormat::rgba);
    ASSERT_TRUE(mine) << mine.error();
    EXPECT_EQ(mine->info.has_alpha, c.alpha);
    EXPECT_EQ(mine->info.large_document, c.psb);
    ASSERT_TRUE(mine->info.resolution);
    EXPECT_NEAR(mine->info.resolution->horizontal_dpi, 240, 0.01);
    auto theirs = sh.read(out);
    ASSERT_EQ(theirs.size(), mine->pixels.size());
    int worst = 0;
    for (std::size_t i = 0; i < theirs.size(); ++i)
      worst = std::max(worst, std::abs(int(std::uint8_t(theirs[i])) - int(mine->pixels[i])));
    EXPECT_LE(worst, c.tolerance);
  }
}
