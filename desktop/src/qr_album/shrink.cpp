/*
 * Turns the bytes of an image file into the JPEG bytes that the album upload sends.
 * shrink_for_upload picks a decoder by the leading bytes, reads the EXIF orientation from the same
 * bytes, and carries one Image through flattening to RGB, turning upright, scaling and encoding.
 * The decoders report failure as an empty optional, which becomes kNotAnImage; a failure from the
 * scaling onwards becomes kNotEncoded. Pixels are held as tightly packed 8-bit rows throughout,
 * and the loops depend on that.
 */
#include "qr_album/shrink.hpp"

#include <sys/mman.h>
#include <unistd.h>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <span>

#include <webp/decode.h>

#include "pelnara/base/exif.hpp"
#include "pelnara/base/image_decoders.hpp"
#include "pelnara/base/image_encoders.hpp"
#include "pelnara/base/image_orientation.hpp"
#include "pelnara/base/image_resample.hpp"
#include "pelnara/base/psd.hpp"

namespace pelnara::qr_album {

namespace {

// Pixels of a decoded file beyond this many bytes are refused before
// anything is allocated.
constexpr std::uint64_t kDecodedBytesLimit = 536870912;

using base::Image;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// The stream reads straight from the string's memory, so the string must outlive it and stay
// unchanged. The const_cast holds because mode "rb" never writes. A null result means fmemopen
// refused.
std::unique_ptr<std::FILE, FileCloser> memory_file(const std::string& bytes) {
  return std::unique_ptr<std::FILE, FileCloser>(fmemopen(const_cast<char*>(bytes.data()), bytes.size(), "rb"));
}

// The returned allocator keeps a reference to the image, which must therefore live until the
// decoder is done. Each call replaces the size and hands out a zeroed buffer whose stride is width
// * channels, without padding.
base::RowsAllocator into(Image& image) {
  return [&image](int width, int height, int channels) {
    image.width = width;
    image.height = height;
    image.channels = channels;
    image.pixels.assign(static_cast<std::size_t>(width) * height * channels, 0);
    return base::RowsBuffer{image.pixels.data(), static_cast<std::size_t>(width) * channels};
  };
}

// CMYK samples as the ink amounts alone; Adobe files store them inverted.
Image cmyk_to_rgb(const Image& cmyk, bool inverted) {
  Image rgb{cmyk.width, cmyk.height, 3,
            std::vector<std::uint8_t>(static_cast<std::size_t>(cmyk.width) * cmyk.height * 3)};
  const std::uint8_t* in = cmyk.pixels.data();
  std::uint8_t* out = rgb.pixels.data();
  for (std::size_t i = 0, n = static_cast<std::size_t>(cmyk.width) * cmyk.height; i < n; ++i, in += 4, out += 3) {
    // Both branches bring the samples to "light left", so 255 means no ink. An inverted file with
    // c = 200 and k = 128 gives 200 * 128 / 255 = 100; a plain file stores the same colour as 55
    // and 127 and reaches the same 100.
    const int k = inverted ? in[3] : 255 - in[3];
    for (int c = 0; c < 3; ++c) out[c] = static_cast<std::uint8_t>((inverted ? in[c] : 255 - in[c]) * k / 255);
  }
  return rgb;
}

std::optional<Image> decode_jpeg(const std::string& bytes) {
  auto file = memory_file(bytes);
  if (!file) return std::nullopt;
  Image image;
  auto decoded = base::decode_jpeg(file.get(), base::JpegDecoding{kDecodedBytesLimit, {}}, into(image));
  if (!decoded) return std::nullopt;
  if (decoded->header.colour == base::JpegColour::cmyk) return cmyk_to_rgb(image, decoded->adobe_marker);
  return image;
}

std::optional<Image> decode_png(const std::string& bytes) {
  auto file = memory_file(bytes);
  if (!file) return std::nullopt;
  Image image;
  base::PngDecoding decoding;
  decoding.transparency_as_alpha = true;
  // Asked with the header alone: 8000 x 8000 pixels count as 512,000,000 bytes and fit the limit,
  // 9000 x 9000 count as 648,000,000 and do not.
  decoding.accept = [](const base::PngHeader& header) {
    // At most four 16-bit samples per pixel before the reduction to 8 bits.
    return base::check_decode_size(header.width, header.height, 8, kDecodedBytesLimit);
  };
  if (!base::decode_png(file.get(), decoding, into(image))) return std::nullopt;
  return image;
}

std::optional<Image> decode_webp(const std::string& bytes) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  WebPBitstreamFeatures features;
  // This parses only the header, so the size can be checked before the pixel buffer is allocated.
  if (WebPGetFeatures(data, bytes.size(), &features) != VP8_STATUS_OK) return std::nullopt;
  if (!base::check_decode_size(features.width, features.height, 4, kDecodedBytesLimit)) return std::nullopt;
  Image image{features.width, features.height, 4, {}};
  image.pixels.resize(static_cast<std::size_t>(image.width) * image.height * 4);
  if (!WebPDecodeRGBAInto(data, bytes.size(), image.pixels.data(), image.pixels.size(), image.width * 4))
    return std::nullopt;
  return image;
}

// The composite as it lies over white, which is what a JPEG can show.
std::optional<Image> decode_psd(const std::string& bytes) {
  base::psd::MemorySource source(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  auto reader = base::psd::CompositeReader::open(source);
  if (!reader) return std::nullopt;
  const auto& info = reader->info();
  if (!base::check_decode_size(info.width, info.height, 3, kDecodedBytesLimit)) return std::nullopt;
  auto composite = base::psd::decode_composite(source, base::psd::PixelFormat::rgb);
  if (!composite) return std::nullopt;
  return Image{static_cast<int>(composite->info.width), static_cast<int>(composite->info.height), 3,
               std::move(composite->pixels)};
}

std::optional<Image> decode(const std::string& bytes) {
  auto starts = [&bytes](std::string_view magic) { return bytes.compare(0, magic.size(), magic) == 0; };
  if (starts("\xFF\xD8\xFF")) return decode_jpeg(bytes);
  if (starts("\x89PNG\r\n\x1A\n")) return decode_png(bytes);
  // The length test must come before the second compare, because std::string::compare throws when
  // its start position lies past the end. The first compare, at position 0, simply finds a shorter
  // or empty string unequal.
  if (starts("RIFF") && bytes.size() >= 12 && bytes.compare(8, 4, "WEBP") == 0) return decode_webp(bytes);
  if (starts("8BPS")) return decode_psd(bytes);
  return std::nullopt;
}

// Grey, grey with alpha or RGBA as RGB; transparent pixels over white.
Image as_rgb(Image image) {
  if (image.channels == 3) return image;
  const int ch = image.channels;
  const bool alpha = ch == 2 || ch == 4;
  Image rgb{image.width, image.height, 3,
            std::vector<std::uint8_t>(static_cast<std::size_t>(image.width) * image.height * 3)};
  const std::uint8_t* in = image.pixels.data();
  std::uint8_t* out = rgb.pixels.data();
  for (std::size_t i = 0, n = static_cast<std::size_t>(image.width) * image.height; i < n; ++i, in += ch, out += 3) {
    const int a = alpha ? in[ch - 1] : 255;
    for (int c = 0; c < 3; ++c) {
      const int v = ch <= 2 ? in[0] : in[c];
      // Adding 127 rounds the division to the nearest value: v = 100 with a = 128 gives (12800 +
      // 32385 + 127) / 255 = 177. With a = 255 the sample comes out unchanged, with a = 0 it is
      // 255, whatever colour the transparent pixel held.
      out[c] = static_cast<std::uint8_t>((v * a + 255 * (255 - a) + 127) / 255);
    }
  }
  return rgb;
}

std::optional<std::string> encode_jpeg(const Image& rgb) {
  // The encoder writes to a file descriptor, so an anonymous in-memory file collects the JPEG and
  // no file on disk is needed. From here on the function must reach the close below.
  const int fd = memfd_create("qr-upload", MFD_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::size_t row = 0;
  const std::size_t row_bytes = static_cast<std::size_t>(rgb.width) * 3;
  base::JpegSettings settings;
  settings.quality = kUploadJpegQuality;
  auto encoded = base::encode_jpeg(
      rgb.width, rgb.height,
      [&](std::span<std::uint8_t> out) -> Result<void> {
        // The counter lives outside the callback, so each call copies the next row from top to
        // bottom.
        std::memcpy(out.data(), rgb.pixels.data() + row++ * row_bytes, row_bytes);
        return {};
      },
      settings, fd);
  std::optional<std::string> bytes;
  // A failed encoding counts as size -1, so it and an empty output both leave the result empty.
  const off_t size = encoded ? ::lseek(fd, 0, SEEK_END) : -1;
  if (size > 0) {
    std::string out(static_cast<std::size_t>(size), '\0');
    // pread takes its own offset, so the position that lseek left at the end does not matter. A
    // short read yields no bytes rather than a cut JPEG.
    if (::pread(fd, out.data(), out.size(), 0) == size) bytes = std::move(out);
  }
  ::close(fd);
  return bytes;
}

}  // namespace

FittedSize fit_for_upload(int width, int height) {
  if (width <= kUploadSide && height <= kUploadSide) return {width, height};
  // The smaller factor makes both sides fit: 4000 x 3000 gives min(0.4, 0.533) = 0.4 and so 1600 x
  // 1200. For 20000 x 5 the short side would round from 0.4 to 0, hence the lower bound of 1.
  const double scale = std::min(double(kUploadSide) / width, double(kUploadSide) / height);
  auto side = [scale](int v) { return std::max(1, static_cast<int>(std::lround(v * scale))); };
  return {side(width), side(height)};
}

Result<std::string> shrink_for_upload(const std::string& bytes) {
  auto image = decode(bytes);
  if (!image || image->width <= 0 || image->height <= 0) return fail(kNotAnImage);
  // The orientation comes from the file's bytes, since the decoded Image has no place for it.
  // Without a tag it is 1, the value for pixels already upright.
  auto tags = base::exif::read_tags(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  const std::uint32_t orientation = tags && tags->orientation ? *tags->orientation : 1;
  // Flattening comes before scaling, so the filter blends colours already laid over white and
  // hidden colours of transparent pixels cannot bleed into the edges.
  Image rgb = as_rgb(std::move(*image));
  if (Image turned; base::write_upright(rgb.view(), orientation, into(turned))) rgb = std::move(turned);
  // Measured after the turn, because a quarter turn swaps width and height.
  const auto fitted = fit_for_upload(rgb.width, rgb.height);
  if (fitted.width != rgb.width || fitted.height != rgb.height) {
    auto resized = base::resize_triangle(rgb.view(), fitted.width, fitted.height);
    if (!resized) return fail(kNotEncoded);
    rgb = std::move(*resized);
  }
  auto jpeg = encode_jpeg(rgb);
  if (!jpeg) return fail(kNotEncoded);
  return std::move(*jpeg);
}

}  // namespace pelnara::qr_album
