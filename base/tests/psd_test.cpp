/*
 * Writes PSD and PSB files in memory from a PsdSpec, decodes them and compares the pixels with
 * values computed separately from the same planes. spec and pattern fill the planes, mode_cases
 * pairs a document with a function for its expected RGBA, and the matte is applied to a stored
 * copy so that the unmatted planes remain as the reference. Further tests patch bytes of a valid
 * file, cut it short, or compare the reader with ImageMagick. Markings such as the layer count,
 * alpha identifiers and layer keys must be set before write_psd, as they decide whether an extra
 * channel counts as transparency.
 */
#include "pelnara/base/psd.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "pelnara/testing/temp_folder.hpp"

#include "psd_test_writer.hpp"

using namespace pelnara::base;
using namespace pelnara::base::psd;
using pelnara::test::PsdSpec;
using pelnara::test::write_psd;
namespace fs = std::filesystem;

namespace {

// The span borrows the string, which has to outlive whatever reads through it.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The source ends with this call and callers often pass a temporary file, so the result is used
// when both are gone.
tl::expected<Composite, std::string> decode(const std::string& file, PixelFormat format) {
  MemorySource source(bytes_of(file));
  return decode_composite(source, format);
}

// A plane with a different value at each pixel, so channel or row mix-ups show.
std::vector<std::uint16_t> pattern(std::uint32_t w, std::uint32_t h, unsigned seed, unsigned modulo) {
  std::vector<std::uint16_t> p(w * h);
  // The row number i / w adds 3 per row on top of the step of 7 per pixel. In a 300 x 7 plane with
  // seed 1 and modulo 256, pixels 0 to 699 end up flat at 1, and pixel 700 in row 2 gets (4900 +
  // 31 + 6) % 256 = 73.
  for (std::uint32_t i = 0; i < w * h; ++i) p[i] = static_cast<std::uint16_t>((i * 7 + seed * 31 + (i / w) * 3) % modulo);
  // Flat stretches so that PackBits writes repeat runs as well as literals.
  for (std::uint32_t i = 0; i < w * h / 3; ++i) p[i] = static_cast<std::uint16_t>(seed % modulo);
  return p;
}

// One document with its expected outcome. The spec holds the planes before matting; the test
// mattes a copy when matted_colours is not 0, and takes that same field as the expected has_alpha.
struct ModeCase {
  std::string name;
  PsdSpec spec;
  // Expected RGBA of pixel i from the stored planes (for a matted case, from
  // the planes before matting).
  std::function<std::array<int, 4>(const PsdSpec&, std::size_t)> rgba;
  // Samples per pixel in the native format, with transparency counted but saved selections left
  // out: 5 for CMYK with alpha, 3 for RGB with an extra selection, 1 for a palette index.
  unsigned native_samples;
  unsigned matted_colours = 0;  // colour channels matted against white before writing
  int tolerance = 0;            // for colours computed through floating point
};

// Reads planes, which spec leaves empty at 32 bits, so those documents need linear8 instead.
// 16-bit samples are rounded to the nearest 8-bit level: 32768 gives (8355840 + 32767) / 65535 =
// 128, where a plain shift or truncation could differ by one elsewhere.
int s8(const PsdSpec& s, unsigned c, std::size_t i) {
  unsigned v = s.planes[c][i];
  return s.depth == 16 ? static_cast<int>((v * 255 + 32767) / 65535) : static_cast<int>(v);
}

double srgb_encode(double linear) {
  // clamp returns NaN unchanged, and rounding that to an integer has no defined value, so NaN is
  // turned into 0 first.
  linear = std::clamp(std::isnan(linear) ? 0.0 : linear, 0.0, 1.0);
  return linear <= 0.0031308 ? 12.92 * linear : 1.055 * std::pow(linear, 1 / 2.4) - 0.055;
}
// Inverse of srgb_encode for values in 0 to 1; it does not clamp.
double srgb_decode(double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); }
// A linear 0.831 encodes to about 0.9217, which is 235 of 255.
int linear8(const PsdSpec& s, unsigned c, std::size_t i) {
  return static_cast<int>(std::lround(255 * srgb_encode(s.float_planes[c][i])));
}

// CIE L*a*b* (D50) to XYZ, Bradford adaptation to D65, XYZ to sRGB.
std::array<int, 3> cie_lab_to_srgb(double l, double a, double b) {
  // The cube and the straight line meet at t = 6/29, where both give 216/24389, so the function
  // has no jump there.
  auto f_inverse = [](double t) { return t > 6.0 / 29 ? t * t * t : 3 * std::pow(6.0 / 29, 2) * (t - 4.0 / 29); };
  double fy = (l + 16) / 116;
  // Scaled by the D50 white point: L 100 with a = b = 0 makes fy 1 and yields exactly (0.96422, 1,
  // 0.82521).
  double x = 0.96422 * f_inverse(fy + a / 500), y = f_inverse(fy), z = 0.82521 * f_inverse(fy - b / 200);
  // The adaptation takes that D50 white to about (0.9505, 1, 1.0888), the D65 white which the sRGB
  // matrix below turns into equal red, green and blue.
  double x65 = 0.9555766 * x - 0.0230393 * y + 0.0631636 * z;
  double y65 = -0.0282895 * x + 1.0099416 * y + 0.0210077 * z;
  double z65 = 0.0122982 * x - 0.0204830 * y + 1.3299098 * z;
  double r = 3.2404542 * x65 - 1.5371385 * y65 - 0.4985314 * z65;
  double g = -0.9692660 * x65 + 1.8760108 * y65 + 0.0415560 * z65;
  double bl = 0.0556434 * x65 - 0.2040259 * y65 + 1.0572252 * z65;
  // Colours outside sRGB arrive here below 0 or above 1 and are clamped by srgb_encode.
  auto out = [](double v) { return static_cast<int>(std::lround(255 * srgb_encode(v))); };
  return {out(r), out(g), out(bl)};
}

// Fills one plane per channel, seeded c + 1 so that swapped channels are noticed. The result
// carries samples in planes or, at 32 bits, in float_planes, never in both. Layer count, keys,
// palette and identifiers are left for the caller to set.
PsdSpec spec(std::uint16_t mode, std::uint16_t depth, unsigned channels, bool rle, std::uint32_t w = 300,
             std::uint32_t h = 7) {
  PsdSpec s;
  s.mode = mode, s.depth = depth, s.width = w, s.height = h, s.rle = rle;
  // Bitmap planes hold one 0 or 1 per pixel. At 32 bits the pattern is made in 0 to 255 and
  // converted below.
  unsigned modulo = depth == 16 ? 65536 : depth == 1 ? 2 : 256;
  for (unsigned c = 0; c < channels; ++c) s.planes.push_back(pattern(w, h, c + 1, modulo));
  if (depth == 32) {  // linear light, some of it outside 0..1
    for (const auto& plane : s.planes) {
      std::vector<float> f;
      // 0 becomes -0.05 and 255 becomes about 1.059, so the clamping at both ends is exercised.
      for (auto v : plane) f.push_back(static_cast<float>(v) / 230.0f - 0.05f);
      s.float_planes.push_back(f);
    }
    s.planes.clear();
  }
  return s;
}

// Builds the table for DecodesEveryModeInEveryFormat. The functions get the spec as an argument
// and capture nothing from this scope, so they stay valid after it returns.
std::vector<ModeCase> mode_cases() {
  // Looks at the first three planes only, which is also the expected picture when the planes after
  // them are saved selections.
  auto rgb = [](const PsdSpec& s, std::size_t i) { return std::array{s8(s, 0, i), s8(s, 1, i), s8(s, 2, i), 255}; };
  auto rgba = [](const PsdSpec& s, std::size_t i) {
    return std::array{s8(s, 0, i), s8(s, 1, i), s8(s, 2, i), s8(s, 3, i)};
  };
  auto grey = [](const PsdSpec& s, std::size_t i) { int g = s8(s, 0, i); return std::array{g, g, g, 255}; };
  auto grey_alpha = [](const PsdSpec& s, std::size_t i) {
    int g = s8(s, 0, i);
    return std::array{g, g, g, s8(s, 1, i)};
  };
  // Ink and black combine as a product of the inverted samples, rounded: a stored cyan of 200 with
  // a stored black of 128 gives (25600 + 127) / 255 = 100. The fifth plane counts as alpha only
  // with a negative layer count.
  auto cmyk = [](const PsdSpec& s, std::size_t i) {  // stored inverted: value = 255 - ink
    int k = s8(s, 3, i);
    auto ch = [&](unsigned c) { return (s8(s, c, i) * k + 127) / 255; };
    return std::array{ch(0), ch(1), ch(2), s.planes.size() > 4 && s.layer_count < 0 ? s8(s, 4, i) : 255};
  };
  // A set bit is black in a PSD bitmap, hence the reversed choice.
  auto bitmap = [](const PsdSpec& s, std::size_t i) { int g = s.planes[0][i] ? 0 : 255; return std::array{g, g, g, 255}; };
  // The palette is stored by component, 256 reds, then 256 greens, then 256 blues, not as triples.
  auto indexed = [](const PsdSpec& s, std::size_t i) {
    unsigned idx = s.planes[0][i];
    int a = s.transparent_index && idx == *s.transparent_index ? 0 : 255;
    return std::array{int(s.palette[idx]), int(s.palette[256 + idx]), int(s.palette[512 + idx]), a};
  };
  // At 16 bits a and b are centred on 32768 with 256 steps to a unit, so 37888 means 20; at 8 bits
  // they are centred on 128 with one step to a unit, so 148 means 20.
  auto lab = [](const PsdSpec& s, std::size_t i) {
    bool wide = s.depth == 16;
    double l = s.planes[0][i] * 100.0 / (wide ? 65535 : 255);
    auto ab = [&](unsigned c) { return wide ? (s.planes[c][i] - 32768) / 256.0 : s.planes[c][i] - 128.0; };
    auto srgb = cie_lab_to_srgb(l, ab(1), ab(2));
    return std::array{srgb[0], srgb[1], srgb[2], s.planes.size() > 3 ? s8(s, 3, i) : 255};
  };
  // Alpha is a plain fraction: it is clamped and scaled but does not go through the sRGB curve as
  // the colours do.
  auto linear_rgb = [](const PsdSpec& s, std::size_t i) {
    int a = s.float_planes.size() > 3 ? int(std::lround(255 * std::clamp(s.float_planes[3][i], 0.0f, 1.0f))) : 255;
    return std::array{linear8(s, 0, i), linear8(s, 1, i), linear8(s, 2, i), a};
  };
  auto linear_grey = [](const PsdSpec& s, std::size_t i) { int g = linear8(s, 0, i); return std::array{g, g, g, 255}; };

  // The numbers after the function are native_samples, matted_colours and tolerance. Leaving out
  // the second means an opaque result, and leaving out the third means that colours must match
  // exactly where there is no matte.
  std::vector<ModeCase> cases;
  cases.push_back({"rgb_raw", spec(3, 8, 3, false), rgb, 3});
  cases.push_back({"rgb_rle", spec(3, 8, 3, true), rgb, 3});
  auto a = spec(3, 8, 4, true);
  // A negative layer count marks the first extra channel as the transparency of the merged
  // picture.
  a.layer_count = -1;
  cases.push_back({"rgba_negative_layer_count", a, rgba, 4, 3});
  auto extra = spec(3, 8, 4, true);
  extra.layer_count = 2;  // a saved selection, not transparency
  cases.push_back({"rgb_with_extra_channel", extra, rgb, 3});
  cases.push_back({"grey_rle", spec(1, 8, 1, true), grey, 1});
  auto ga = spec(1, 8, 2, false);
  // The sign is what matters, not the size: -3 has to work like -1.
  ga.layer_count = -3;
  cases.push_back({"grey_alpha_raw", ga, grey_alpha, 2, 1});
  cases.push_back({"cmyk_rle", spec(4, 8, 4, true), cmyk, 4});
  auto ca = spec(4, 8, 5, true);
  ca.layer_count = -1;
  cases.push_back({"cmyk_alpha", ca, cmyk, 5, 4});
  cases.push_back({"rgb16_raw", spec(3, 16, 3, false), rgb, 3});
  auto a16 = spec(3, 16, 4, true);
  a16.layer_count = -1;
  // Puts the count into the Lr16 block, so the reader finds the negative sign only if it looks
  // there as well.
  a16.layer_count_in_lr16 = true;
  cases.push_back({"rgba16_count_in_lr16", a16, rgba, 4, 3});
  // 13 is no multiple of 8: a row takes two bytes and the last three bits are unused.
  cases.push_back({"bitmap_rle", spec(0, 1, 1, true, 13), bitmap, 1});
  // Entry i of the palette is (2i, 3i, 4i) modulo 256, so index 5, the transparent one, has the
  // colour (10, 15, 20) and the components cannot be mixed up unnoticed.
  auto p = spec(2, 8, 1, true);
  for (int c = 0; c < 3; ++c)
    for (int i = 0; i < 256; ++i) p.palette.push_back(static_cast<std::uint8_t>(i * (c + 2)));
  p.transparent_index = 5;
  cases.push_back({"indexed_with_transparent_entry", p, indexed, 1});
  auto psb = spec(3, 8, 4, true, 31000, 2);  // wider than a PSD may be
  // In a PSB the PackBits row lengths take four bytes instead of two, so this case also covers the
  // wider table.
  psb.psb = true;
  psb.layer_count = -1;
  cases.push_back({"psb_rle_wider_than_psd", psb, rgba, 4, 3});
  auto psb_raw = spec(1, 16, 1, false);
  psb_raw.psb = true;
  cases.push_back({"psb_grey16_raw", psb_raw, grey, 1});
  auto duotone = spec(8, 8, 1, true);
  duotone.palette.assign(40, 9);  // the inks, which the reader leaves alone
  cases.push_back({"duotone_as_grey", duotone, grey, 1});
  cases.push_back({"duotone16", spec(8, 16, 1, false), grey, 1});
  // Multichannel has no colour meaning of its own: from three channels on, the first three are
  // expected as red, green and blue, and with two the first one as grey.
  cases.push_back({"multichannel_first_three", spec(7, 8, 4, true), rgb, 3});
  cases.push_back({"multichannel16_first_three", spec(7, 16, 3, false), rgb, 3});
  cases.push_back({"multichannel_two_as_grey", spec(7, 8, 2, true), grey, 1});
  cases.push_back({"lab8", spec(9, 8, 3, true), lab, 3, 0, 1});
  cases.push_back({"lab16", spec(9, 16, 3, false), lab, 3, 0, 1});
  // Lab turns small errors of a and b into large ones of sRGB: 16 bits keep
  // the rounding of the matte small.
  auto la = spec(9, 16, 4, true);
  la.layer_count = -1;
  cases.push_back({"lab16_alpha", la, lab, 4, 3, 1});
  cases.push_back({"rgb32_linear_light", spec(3, 32, 3, false), linear_rgb, 3, 0, 1});
  cases.push_back({"grey32_rle", spec(1, 32, 1, true), linear_grey, 1, 0, 1});
  auto a32 = spec(3, 32, 4, true);
  a32.layer_count = -1;
  // spec makes floats beyond 0 to 1; the alpha is brought into range before matting, so that the
  // mix with white stays between the colour and white.
  for (auto& v : a32.float_planes[3]) v = std::clamp(v, 0.0f, 1.0f);
  cases.push_back({"rgba32", a32, linear_rgb, 4, 3, 1});

  // Photoshop's other markings of a transparent composite: the merged
  // transparency keys beside layers, or an extra channel without layers.
  auto mtrn = spec(3, 8, 4, true);
  mtrn.layer_count = 3;
  // The count is positive here, so the key alone turns the fourth channel into transparency;
  // rgb_with_extra_channel is the counterpart without it.
  mtrn.layer_keys = {"Mtrn"};
  cases.push_back({"rgba_mtrn_beside_layers", mtrn, rgba, 4, 3});
  auto mt16 = spec(3, 16, 4, false);
  mt16.layer_count = 2;
  mt16.layer_count_in_lr16 = true;
  mt16.layer_keys = {"Mt16"};
  cases.push_back({"rgba16_mt16_after_lr16", mt16, rgba, 4, 3});
  auto mt32 = spec(3, 32, 4, true);
  mt32.psb = true;
  mt32.layer_count = 1;
  mt32.layer_count_in_lr16 = true;
  // Patt stands first, so the reader has to pass over another block before it meets Mt32.
  mt32.layer_keys = {"Patt", "Mt32"};
  for (auto& v : mt32.float_planes[3]) v = std::clamp(v, 0.0f, 1.0f);
  cases.push_back({"psb_rgba32_mt32", mt32, linear_rgb, 4, 3, 1});
  // With neither a count nor keys nor identifiers, the mere presence of a fourth channel is taken
  // as transparency.
  cases.push_back({"rgba_no_layer_section", spec(3, 8, 4, true), rgba, 4, 3});
  auto grey_zero = spec(1, 8, 2, false);
  // A count of 0 is treated like no layers at all, so the extra channel is transparency again.
  grey_zero.layer_count = 0;
  cases.push_back({"grey_alpha_zero_layers", grey_zero, grey_alpha, 2, 1});
  auto listed = spec(9, 16, 4, true);
  // Identifier 0 stands for the transparency; others name saved selections.
  listed.alpha_ids = std::vector<std::uint32_t>{0};
  cases.push_back({"lab16_alpha_listed_as_transparency", listed, lab, 4, 3, 1});
  // Saved selections: identifiers above 0 only, or layers without the keys.
  auto selections = spec(3, 8, 5, true);
  selections.alpha_ids = std::vector<std::uint32_t>{7, 9};
  cases.push_back({"rgb_saved_selections_without_layers", selections, rgb, 3});
  auto layered = spec(3, 8, 4, false);
  layered.layer_count = 4;
  // Identifier 0 does not help here: once there are layers, the keys decide, and neither of these
  // two is a transparency key.
  layered.alpha_ids = std::vector<std::uint32_t>{0};
  layered.layer_keys = {"Patt", "Txt2"};
  cases.push_back({"rgb_layers_without_the_keys", layered, rgb, 3});
  return cases;
}

// The same file with its transparency channel taken for a saved selection:
// the stored colours, matte and all.
std::string without_transparency(PsdSpec s) {
  // A positive count without a key outweighs even an alpha identifier of 0, as in
  // rgb_layers_without_the_keys. The spec is taken by value, so the caller's copy keeps its
  // markings.
  s.layer_count = 1;
  s.layer_keys.clear();
  return write_psd(s);
}

}  // namespace

// Each case is decoded three times: rgba against the expected function, rgb against the stored
// colours, and native by its sample count plus a few spot checks.
TEST(PsdReader, DecodesEveryModeInEveryFormat) {
  for (const auto& c : mode_cases()) {
    SCOPED_TRACE(c.name);
    // Matting changes the planes in place, so it is done on a copy and c.spec remains the
    // reference.
    PsdSpec stored = c.spec;
    if (c.matted_colours) pelnara::test::matte_against_white(stored, c.matted_colours);
    auto file = write_psd(stored);
    auto out = decode(file, PixelFormat::rgba);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->info.width, c.spec.width);
    EXPECT_EQ(out->info.height, c.spec.height);
    EXPECT_EQ(out->info.large_document, c.spec.psb);
    EXPECT_EQ(out->info.has_alpha, c.matted_colours != 0);
    ASSERT_EQ(out->pixels.size(), std::size_t{c.spec.width} * c.spec.height * 4);
    // A matted colour comes back as it was before matting, to within the
    // rounding of the stored sample: premultiplied by its alpha, within one.
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < std::size_t{c.spec.width} * c.spec.height; ++i) {
      auto want = c.rgba(c.spec, i);
      const std::uint8_t* got = &out->pixels[i * 4];
      // Alpha must match exactly, without tolerance; a mismatch only adds to the counter.
      wrong += got[3] != want[3];
      for (int k = 0; k < 3; ++k) {
        double error = std::abs(int(got[k]) - want[k]);
        // Little alpha leaves little colour to recover. At alpha 64 a difference of 3 weighs 3 *
        // 64 / 255 = 0.75 and passes, while at alpha 0 any colour passes.
        if (c.matted_colours) error = error * want[3] / 255;
        double limit = c.matted_colours ? std::max(1, c.tolerance) : c.tolerance;
        if (error > limit) {
          // Messages stop once three errors are counted, so a broken mode does not flood the log;
          // the total is still checked below.
          if (wrong < 3) ADD_FAILURE() << "pixel " << i << " channel " << k << ": " << int(got[k]) << " not " << want[k];
          ++wrong;
        }
      }
    }
    EXPECT_EQ(wrong, 0u);

    // rgb keeps the matte: the picture over white, as stored.
    auto rgb = decode(file, PixelFormat::rgb);
    ASSERT_TRUE(rgb);
    // For a matted case the reference comes from a second file with the same planes and no
    // transparency marking, decoded as rgba. An opaque case can reuse the first result.
    auto opaque = c.matted_colours ? decode(without_transparency(stored), PixelFormat::rgba) : out;
    ASSERT_TRUE(opaque);
    for (std::size_t i = 0; i < rgb->pixels.size() / 3; ++i)
      ASSERT_EQ(0, std::memcmp(&rgb->pixels[i * 3], &opaque->pixels[i * 4], 3)) << "pixel " << i;

    auto native = decode(file, PixelFormat::native);
    ASSERT_TRUE(native);
    EXPECT_EQ(native->samples_per_pixel, c.native_samples);
    if (c.spec.mode == 4 && !c.matted_colours) {  // native CMYK is the ink amount
      EXPECT_EQ(native->pixels[0], 255 - s8(stored, 0, 0));
      EXPECT_EQ(native->pixels[3], 255 - s8(stored, 3, 0));
    } else if (c.spec.mode == 2) {
      // Pixel 100 lies in the flat stretch with index 1, whose palette colour is (2, 3, 4), so a
      // colour returned in place of the index would show.
      EXPECT_EQ(native->pixels[100], c.spec.planes[0][100]);
    } else if (c.spec.mode == 9 && c.spec.depth == 8 && !c.matted_colours) {  // native Lab as stored
      for (int k = 0; k < 3; ++k) EXPECT_EQ(native->pixels[150 * 3 + k], c.spec.planes[k][150]);
    }
  }
}

// Red at alpha 128 over white stores green as 255 - 128 = 127; taking the white out again gives
// (127 - 255 + 128) * 255 / 128 = 0. The second pixel has alpha 0, where that division is
// impossible, and keeps its stored white.
TEST(PsdReader, RemovesTheWhiteMatteOfAHalfTransparentLayer) {
  // Half-transparent red over nothing, as Photoshop stores it: over white.
  auto s = spec(3, 8, 4, false, 2, 1);
  s.layer_count = -1;
  s.planes = {{255, 255}, {127, 255}, {127, 255}, {128, 0}};
  auto file = write_psd(s);
  auto rgba = decode(file, PixelFormat::rgba);
  ASSERT_TRUE(rgba) << rgba.error();
  EXPECT_EQ(std::vector<int>(rgba->pixels.begin(), rgba->pixels.end()),
            (std::vector<int>{255, 0, 0, 128, 255, 255, 255, 0}));
  auto rgb = decode(file, PixelFormat::rgb);
  EXPECT_EQ(std::vector<int>(rgb->pixels.begin(), rgb->pixels.end()), (std::vector<int>{255, 127, 127, 255, 255, 255}));
}

// Without layers the alpha identifiers name the transparency's place among
// the extra channels; the saved selections around it are passed over.
TEST(PsdReader, TheAlphaIdentifiersPlaceTheTransparency) {
  // The plane is 3 plus the position of identifier 0 in the list: {4, 0} has it at position 1,
  // hence plane 4. A missing or empty list falls back to the first extra channel.
  struct Case {
    const char* name;
    std::optional<std::vector<std::uint32_t>> ids;
    std::optional<unsigned> alpha;  // plane of the transparency
  } cases[] = {
      {"no resource", std::nullopt, 3},
      {"an empty resource", std::vector<std::uint32_t>{}, 3},
      {"transparency first", std::vector<std::uint32_t>{0, 4}, 3},
      {"transparency after a selection", std::vector<std::uint32_t>{4, 0}, 4},
      {"transparency after two selections", std::vector<std::uint32_t>{2, 4, 0}, 5},
      {"selections only", std::vector<std::uint32_t>{2, 4, 6}, std::nullopt},
      {"an identifier past the channels", std::vector<std::uint32_t>{2, 4, 6, 0}, std::nullopt},
  };
  // Passing over a selection takes the row lengths with PackBits and the fixed plane size when
  // raw, so both are tried.
  for (bool rle : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (rle ? ", PackBits" : ", raw"));
      // Six channels give the extra planes 3, 4 and 5. The list {2, 4, 6, 0} would put the
      // transparency in plane 6, which does not exist, so that picture is expected to be opaque.
      const PsdSpec picture = spec(3, 8, 6, rle, 40, 3);
      PsdSpec stored = picture;
      stored.alpha_ids = c.ids;
      // The matte uses the very plane that the identifiers name; with another plane the colours
      // would not come back.
      if (c.alpha) pelnara::test::matte_against_white(stored, 3, *c.alpha);
      auto out = decode(write_psd(stored), PixelFormat::rgba);
      ASSERT_TRUE(out) << out.error();
      ASSERT_EQ(out->info.has_alpha, c.alpha.has_value());
      if (c.alpha) {
        EXPECT_EQ(out->info.alpha_channel, *c.alpha);
      }
      for (std::size_t i = 0; i < std::size_t{picture.width} * picture.height; ++i) {
        const std::uint8_t* got = &out->pixels[i * 4];
        // An opaque picture gets 255, which also makes the weight below exactly 1 and its limit of
        // 0 a full comparison.
        const int alpha = c.alpha ? s8(picture, *c.alpha, i) : 255;
        ASSERT_EQ(got[3], alpha) << "pixel " << i;
        for (unsigned k = 0; k < 3; ++k) {
          // Matted colours come back premultiplied by their alpha within one.
          const double error = std::abs(int(got[k]) - s8(c.alpha ? picture : stored, k, i)) * alpha / 255.0;
          ASSERT_LE(error, c.alpha ? 1.0 : 0.0) << "pixel " << i << " channel " << k;
        }
      }
    }
  }
}

// The keys are looked for after the layer count; a damaged global mask or
// tagged block there hides them, but the count stays as read.
TEST(PsdReader, ADamagedRestOfTheLayerSectionKeepsTheLayerCount) {
  // The first length runs far past the end of the file. The second stays inside it but ends one
  // byte beyond the 12-byte header of the Patt block, where no signature starts.
  for (std::uint32_t mask_length : {0xFFFFFF00u, 13u}) {
    SCOPED_TRACE(mask_length);
    auto s = spec(3, 8, 4, true, 9, 2);
    s.layer_count = -1;
    s.layer_keys = {"Patt"};
    std::string file = write_psd(s);
    // The four bytes before the first tagged block are the length of the global mask, which is
    // written empty; they are overwritten with the highest byte first.
    const auto at = file.find("8BIMPatt");
    ASSERT_NE(at, std::string::npos);
    for (int k = 0; k < 4; ++k) file[at - 4 + k] = static_cast<char>(mask_length >> (24 - 8 * k));
    auto out = decode(file, PixelFormat::rgba);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->info.layer_count, -1);
    // The count of -1 was read before the damage and is enough to mark the transparency without
    // any key.
    EXPECT_TRUE(out->info.has_alpha);
  }
}

TEST(PsdReader, LabFollowsTheCieFormulas) {
  // Checked against fixed numbers first, because this helper supplies the expected values of the
  // other Lab tests.
  auto anchor = cie_lab_to_srgb(30, 20, -50);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(anchor[k], (std::array{57, 62, 150})[k], 1) << k;
  // L, a and b are raw samples. At 8 bits 77, 148 and 78 mean L 30.2, a 20 and b -50, close to the
  // 16-bit anchor but not equal, as 30 has no exact 8-bit level.
  struct Case {
    std::uint16_t depth, l, a, b;
    std::array<int, 3> rgb;
  } cases[] = {
      {16, 19661, 37888, 19968, anchor},          // L 30, a 20, b -50
      {8, 255, 128, 128, {255, 255, 255}},        // the D50 white is sRGB's white
      {16, 65535, 32768, 32768, {255, 255, 255}},
      {8, 0, 128, 128, {0, 0, 0}},
      {8, 77, 148, 78, cie_lab_to_srgb(77 * 100.0 / 255, 20, -50)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.depth) + " bits, L " + std::to_string(c.l));
    auto s = spec(9, c.depth, 3, false, 1, 1);
    // Replaces the generated planes by a single pixel; the braces inside make one plane per
    // component.
    s.planes = {{c.l}, {c.a}, {c.b}};
    auto out = decode(write_psd(s), PixelFormat::rgb);
    ASSERT_TRUE(out) << out.error();
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(out->pixels[k], c.rgb[k], 1) << k;
  }
}

// Stores the same picture once as 16-bit sRGB levels and once as 32-bit linear light, then expects
// nearly equal 8-bit results.
TEST(PsdReader, A32BitDocumentShowsAsTheSameDocumentAt16Bits) {
  constexpr std::uint32_t w = 64, h = 3;
  auto at16 = spec(3, 16, 4, true, w, h);
  at16.layer_count = -1;
  PsdSpec at32 = at16;
  at32.depth = 32;
  // The copy brought the 16-bit samples along; the 32-bit document keeps its samples in
  // float_planes.
  at32.planes.clear();
  for (unsigned c = 0; c < 4; ++c) {
    std::vector<float> plane;
    // The three colours are decoded to linear light, while alpha is only scaled to 0 to 1.
    for (auto v : at16.planes[c]) plane.push_back(static_cast<float>(c < 3 ? srgb_decode(v / 65535.0) : v / 65535.0));
    at32.float_planes.push_back(plane);
  }
  // The 8-bit view (235, 241, 250) is stored as linear 0.831, 0.880, 0.956.
  at32.float_planes[0][0] = 0.831f, at32.float_planes[1][0] = 0.880f, at32.float_planes[2][0] = 0.956f;
  // Multiplying by 257 maps an 8-bit level exactly onto 16 bits: 235 becomes 60395 and rounds back
  // to 235.
  at16.planes[0][0] = 235 * 257, at16.planes[1][0] = 241 * 257, at16.planes[2][0] = 250 * 257;
  // Opaque in both, so the matting below leaves this pixel alone and its exact value can be
  // checked.
  at32.float_planes[3][0] = 1, at16.planes[3][0] = 65535;
  // Each mattes in its own space: the 16-bit levels, the 32-bit light.
  pelnara::test::matte_against_white(at16, 3);
  pelnara::test::matte_against_white(at32, 3);
  // Both formats give four samples per pixel for RGB with alpha, which the steps of 4 below depend
  // on.
  for (PixelFormat format : {PixelFormat::rgba, PixelFormat::native}) {
    auto a = decode(write_psd(at16), format);
    auto b = decode(write_psd(at32), format);
    ASSERT_TRUE(a) << a.error();
    ASSERT_TRUE(b) << b.error();
    ASSERT_EQ(a->pixels.size(), b->pixels.size());
    EXPECT_EQ(std::vector<int>(b->pixels.begin(), b->pixels.begin() + 4), (std::vector<int>{235, 241, 250, 255}));
    for (std::size_t i = 0; i < a->pixels.size(); i += 4) {
      // The difference is weighted by alpha: 2 levels are allowed at alpha 255, and up to 10 at
      // alpha 51, since 10 * 51 = 510 = 2 * 255.
      int alpha = a->pixels[i + 3];
      ASSERT_EQ(alpha, b->pixels[i + 3]) << i;
      for (int k = 0; k < 3; ++k)
        ASSERT_LE(std::abs(int(a->pixels[i + k]) - int(b->pixels[i + k])) * alpha, 2 * 255) << "pixel " << i / 4;
    }
  }
}

TEST(PsdReader, KeepsResolutionAndLayerCount) {
  auto s = spec(3, 8, 4, true, 4, 4);
  // PSD stores the resolution as 16.16 fixed point, which holds 300.5 exactly, so no tolerance is
  // needed.
  s.dpi = 300.5;
  s.layer_count = -2;
  auto file = write_psd(s);
  MemorySource source(bytes_of(file));
  // The info is complete after open, before any row is read. The reader is given the source by
  // reference, so the source is kept alive beside it.
  auto reader = CompositeReader::open(source);
  ASSERT_TRUE(reader) << reader.error();
  ASSERT_TRUE(reader->info().resolution);
  EXPECT_DOUBLE_EQ(reader->info().resolution->horizontal_dpi, 300.5);
  EXPECT_DOUBLE_EQ(reader->info().resolution->vertical_dpi, 300.5);
  EXPECT_EQ(reader->info().layer_count, -2);
  EXPECT_TRUE(reader->info().has_alpha);
  EXPECT_FALSE(decode(write_psd(spec(3, 8, 3, true, 4, 4)), PixelFormat::rgb)->info.resolution);
}

// Reads a file on disk row by row and compares it with the same bytes decoded in one go, then
// tries paths that must be refused.
TEST(PsdReader, StreamsRowsFromAFileAndStopsAfterTheLast) {
  auto s = spec(3, 8, 3, true, 700, 50);
  auto file = write_psd(s);
  pelnara::testing::TempFolder temp;
  auto path = temp.path() / "composite.psd";
  std::ofstream(path, std::ios::binary) << file;
  auto source = FileSource::open(path);
  ASSERT_TRUE(source) << source.error();
  auto reader = CompositeReader::open(**source);
  ASSERT_TRUE(reader);
  auto whole = decode(file, PixelFormat::rgb);
  // One buffer serves every row; its size comes from the reader, and the comparison uses it as the
  // step through the whole picture.
  std::vector<std::uint8_t> row(reader->row_bytes(PixelFormat::rgb));
  for (std::uint32_t y = 0; y < 50; ++y) {
    ASSERT_TRUE(reader->read_row(row, PixelFormat::rgb));
    ASSERT_EQ(0, std::memcmp(row.data(), whole->pixels.data() + y * row.size(), row.size())) << "row " << y;
  }
  // All 50 rows have been taken, so a 51st read has to fail instead of repeating the last row.
  EXPECT_FALSE(reader->read_row(row, PixelFormat::rgb));
  fs::remove(path);

  auto folder = FileSource::open(temp.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "Is a directory (os error 21)");
  EXPECT_EQ(FileSource::open("/nonexistent/x.psd").error(), "No such file or directory (os error 2)");

  // "<real>.psd\0.txt" would open the real document under another name.
  std::ofstream(path, std::ios::binary) << file;
  // The length of 5 keeps the NUL in the string. The real document exists again at this point, so
  // the refusal cannot come from a missing file.
  auto cut = FileSource::open(path.string() + std::string("\0.txt", 5));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), "the path holds a NUL character");
  fs::remove(path);
}

namespace {
// Overwrites bytes without growing the string, so at plus the number of bytes must not exceed its
// size.
std::string patch(std::string s, std::size_t at, std::initializer_list<int> bytes) {
  for (int b : bytes) s[at++] = static_cast<char>(b);
  return s;
}
}  // namespace

// Starts from a small valid RGB file and changes a few header or data bytes per case. Header
// offsets used here: version at 4, channels at 12, height at 14, width at 18, depth at 22, mode at
// 24; numbers are stored with the high byte first.
TEST(PsdReader, RejectsForgedAndUnsupportedFilesWithAClearText) {
  auto base = spec(3, 8, 3, true, 8, 4);
  const std::string good = write_psd(base);
  // The image data starts right after the empty sections: 26 + 4 + 4 + 4.
  const std::size_t compression_at = 38, table_at = 40;
  auto huge = good;  // 30000 x 30000 claimed by a file of a few hundred bytes
  huge = patch(huge, 14, {0, 0, 0x75, 0x30, 0, 0, 0x75, 0x30});
  // The file still has three channels, yet the text expected is the one about the bit depth.
  auto deep_cmyk = patch(patch(good, 22, {0, 32}), 24, {0, 4});
  auto deep_lab = patch(patch(good, 22, {0, 32}), 24, {0, 9});
  auto zip = patch(good, compression_at, {0, 2});
  // A PackBits run takes at least two bytes, so a length of 1 cannot fill a row of 8 pixels.
  auto short_row = patch(good, table_at, {0, 1});
  auto long_row = patch(good, table_at, {0x7f, 0xff});
  auto overflow = good;  // first row: a repeat run of 128 bytes into an 8-byte row
  // The table holds a two-byte length for each of the 3 * 4 channel rows, which puts the first row
  // at 40 + 24 = 64.
  std::size_t first_row = table_at + 3 * 4 * 2;
  // The length 2 is just enough for one run, so the file gets past the length check and fails
  // while the row is unpacked.
  overflow = patch(overflow, table_at, {0, 2});
  overflow = patch(overflow, first_row, {0x81, 0x00});
  // Offset 34 = 26 + 4 + 4 is the length field of the layer and mask section, here set to almost 2
  // GiB.
  auto layers_past_end = patch(good, 34, {0x7f, 0, 0, 0});
  auto indexed_without_palette = patch(good, 24, {0, 2});
  auto bitmap_at_8_bits = patch(good, 24, {0, 0});

  // The texts are compared in full, so rewording an error in the reader means changing it here
  // too.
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
      {"mode 5", patch(good, 24, {0, 5}), "Unsupported PSD colour mode 5"},
      {"mode 10", patch(good, 24, {0, 10}), "Unsupported PSD colour mode 10"},
      {"CMYK at 32 bits", deep_cmyk, "Unsupported PSD bit depth 32 for this colour mode"},
      {"Lab at 32 bits", deep_lab, "Unsupported PSD bit depth 32 for this colour mode"},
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
  // Covers raw and PackBits data at 8, 16 and 32 bits, in several colour modes.
  for (auto s : {spec(3, 8, 4, true, 9, 5), spec(2, 8, 1, false, 9, 5), spec(1, 16, 1, true, 9, 5),
                 spec(3, 32, 4, false, 9, 5), spec(1, 32, 2, true, 9, 5), spec(9, 16, 4, true, 9, 5),
                 spec(8, 8, 2, false, 9, 5), spec(7, 8, 3, true, 9, 5)}) {
    if (s.mode == 2) s.palette.assign(768, 7);
    if (s.mode == 8) s.palette.assign(30, 7);
    s.layer_count = -1;
    s.dpi = 72;
    // The 16-bit documents are written as PSB, so the wider length fields are cut at every byte as
    // well.
    s.psb = s.depth == 16;
    auto file = write_psd(s);
    // The whole file has to decode first, otherwise the failures of its prefixes would prove
    // nothing.
    ASSERT_TRUE(decode(file, PixelFormat::rgba));
    // Runs from the empty file to one byte short of the full size, so even the last byte of the
    // image data must be missed.
    for (std::size_t n = 0; n < file.size(); ++n) {
      auto out = decode(file.substr(0, n), PixelFormat::rgba);
      ASSERT_FALSE(out) << "prefix of " << n << " bytes decoded";
    }
  }
}

// Files written by ImageMagick, an independent writer, decode to the pixels
// ImageMagick itself reads from them.
namespace {
// A temporary folder with helpers to run commands and fetch their output. folder comes before dir,
// which is initialised from it.
struct Shell {
  pelnara::testing::TempFolder folder;
  fs::path dir = folder.path();
  bool run(const std::string& command) { return std::system(command.c_str()) == 0; }
  // Returns the whole file as bytes; a file that cannot be opened gives an empty string, which the
  // size check of the caller then reports.
  std::string read(const std::string& name) {
    std::ifstream in(dir / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
};

// Fixtures with transparency are written by the tests' own writer, matted
// against white as Photoshop stores them (ImageMagick writes no matte).
PsdSpec matted(PsdSpec s, unsigned colours) {
  s.layer_count = -1;
  // 1000 becomes 3 * 257 = 771, or 0x0303, which gives 3 whether it is truncated or rounded. This
  // has to happen before matting, since the colours are mixed with this alpha.
  if (s.depth == 16)  // ImageMagick truncates to 8 bits: keep the alpha on 8-bit steps
    for (auto& v : s.planes[colours]) v = static_cast<std::uint16_t>(v / 257 * 257);
  pelnara::test::matte_against_white(s, colours);
  return s;
}
}  // namespace

// Produces a fixture with ImageMagick or write_psd, lets ImageMagick turn it into raw RGBA, and
// compares that with the reader's own pixels.
TEST(PsdReader, AgreesWithImageMagickFiles) {
  if (!fs::exists("/usr/bin/convert")) GTEST_SKIP() << "ImageMagick is not installed";
  Shell sh;
  auto duotone = spec(8, 8, 1, true, 97, 61);
  duotone.palette.assign(40, 9);
  // make is null where written holds a spec; the presence of written decides which way the fixture
  // is made.
  struct Case {
    const char* name;
    const char* make;  // ImageMagick arguments that write the fixture, or
    std::optional<PsdSpec> written;  // the fixture from the tests' writer
    bool alpha;
    bool psb;
    int tolerance;  // CMYK goes through ImageMagick's own conversion
    // ImageMagick removes the white matte of RGB only; for other modes it
    // reads the stored colour, which is the picture over white.
    PixelFormat compare = PixelFormat::rgba;
    bool unmatted_by_imagemagick = false;
  } cases[] = {
      {"rgb_rle", "-seed 3 -size 97x61 plasma:fractal -depth 8 -compress RLE", {}, false, false, 0},
      {"rgb_raw", "-size 97x61 gradient:red-blue -depth 8 -compress None", {}, false, false, 0},
      {"rgba_rle", "-size 97x61 gradient:red-none -depth 8 -compress RLE", {}, true, false, 2, PixelFormat::rgba, true},
      {"grey", "-size 97x61 gradient:white-black -colorspace Gray -depth 8 -compress RLE", {}, false, false, 0},
      {"cmyk", "-size 97x61 gradient:cyan-yellow -colorspace CMYK -depth 8 -compress RLE", {}, false, false, 1},
      // ImageMagick truncates 16-bit samples to 8 bits; the reader rounds.
      {"rgb16", "-size 97x61 gradient:red-blue -depth 16 -compress RLE", {}, false, false, 1},
      {"psb", "-size 97x61 gradient:green-blue -depth 8 -compress RLE", {}, false, true, 0},
      {"rgba_matted", nullptr, matted(spec(3, 8, 4, true, 97, 61), 3), true, false, 2},
      {"rgba16_matted", nullptr, matted(spec(3, 16, 4, false, 97, 61), 3), true, false, 2},
      {"psb_rgba_matted", nullptr, matted(spec(3, 8, 4, true, 97, 61), 3), true, true, 2},
      {"grey_alpha_matted", nullptr, matted(spec(1, 8, 2, true, 97, 61), 1), true, false, 0, PixelFormat::rgb},
      {"duotone", nullptr, duotone, false, false, 0},
      {"multichannel", nullptr, spec(7, 8, 3, true, 97, 61), false, false, 0},
      {"multichannel16", nullptr, spec(7, 16, 4, false, 97, 61), false, false, 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string psd = std::string(c.name) + (c.psb ? ".psb" : ".psd");
    std::string out = std::string(c.name) + ".rgba";
    if (c.written) {
      c.written->psb = c.psb;
      // The same resolution as -density 240 in the other branch, so one check serves both kinds of
      // fixture.
      c.written->dpi = 240;
      std::ofstream(sh.dir / psd, std::ios::binary) << write_psd(*c.written);
    } else {
      std::string prefix = c.psb ? "PSB:" : "";
      // The command changes into the folder first, so the fixture can be named without a path.
      ASSERT_TRUE(sh.run("cd " + sh.dir.string() + " && /usr/bin/convert " + c.make + " -density 240 " + prefix + psd));
    }
    // [0] picks the merged picture and not the layers, and the quotes keep the shell from reading
    // the brackets as a pattern. -alpha on makes the raw output four bytes per pixel for opaque
    // files too.
    ASSERT_TRUE(sh.run("cd " + sh.dir.string() + " && /usr/bin/convert " +
                       (c.unmatted_by_imagemagick ? "-define psd:alpha-unblend=off '" : "'") + psd +
                       "[0]' -colorspace sRGB -alpha on -depth 8 rgba:" + out));
    auto file = sh.read(psd);
    auto mine = decode(file, c.compare);
    ASSERT_TRUE(mine) << mine.error();
    EXPECT_EQ(mine->info.has_alpha, c.alpha);
    EXPECT_EQ(mine->info.large_document, c.psb);
    ASSERT_TRUE(mine->info.resolution);
    EXPECT_NEAR(mine->info.resolution->horizontal_dpi, 240, 0.01);
    auto theirs = sh.read(out);
    // ImageMagick's own files hold no matte and it reads them unchanged; the
    // reader takes every file with transparency for matted, as Photoshop
    // writes them, so the matte is removed from what ImageMagick read.
    auto theirs_colour = [&](std::size_t i, int k) {
      // Through std::uint8_t because char may be signed, which would make levels above 127
      // negative.
      int v = std::uint8_t(theirs[i * 4 + k]), a = std::uint8_t(theirs[i * 4 + 3]);
      if (!c.unmatted_by_imagemagick || a == 0) return v;
      // With v = 200 and a = 204 this gives 149 * 255 / 204 = 186. A file without a matte can hold
      // v below 255 - a, which comes out negative and is clamped to 0.
      return static_cast<int>(std::lround(std::clamp((v - 255.0 + a) * 255 / a, 0.0, 255.0)));
    };
    const unsigned spp = mine->samples_per_pixel;
    // ImageMagick's output has four bytes per pixel, the reader's spp, so the sizes are compared
    // by pixel count.
    ASSERT_EQ(theirs.size() / 4 * spp, mine->pixels.size());
    // Colour compared premultiplied by alpha, alpha exactly.
    double worst = 0;
    std::size_t alpha_wrong = 0;
    for (std::size_t i = 0; i < theirs.size() / 4; ++i) {
      int alpha = std::uint8_t(theirs[i * 4 + 3]);
      if (spp == 4) alpha_wrong += mine->pixels[i * 4 + 3] != alpha;
      // In the rgb format both sides hold the picture over white, so the colours count fully
      // whatever the alpha.
      double weight = spp == 4 ? alpha / 255.0 : 1.0;
      for (int k = 0; k < 3; ++k)
        worst = std::max(worst, std::abs(theirs_colour(i, k) - int(mine->pixels[i * spp + k])) * weight);
    }
    EXPECT_EQ(alpha_wrong, 0u);
    EXPECT_LE(worst, c.tolerance);
  }
}
