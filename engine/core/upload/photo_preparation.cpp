#include "core/upload/photo_preparation.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include <jpeglib.h>
#include <png.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/opencv_rows.hpp"
#include "core/upload/lanczos.hpp"
#include "pelnara/base/exif.hpp"
#include "pelnara/base/file_io.hpp"
#include "pelnara/base/image_decoders.hpp"
#include "pelnara/base/image_orientation.hpp"
#include "pelnara/base/jpeg_errors.hpp"

namespace pelnara::engine::upload {

namespace {

// Decoded pixels beyond this are refused before anything is allocated.
constexpr std::uint64_t kDecodedBytesLimit = std::uint64_t{1} << 30;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

Result<File> open_file(const std::filesystem::path& path) {
  File file(std::fopen(path.c_str(), "rbe"));
  if (!file) return fail(base::os_error_text(errno));
  return file;
}

// --- JPEG (libjpeg-turbo) ---

// A reduced-scale decode is kept only while it is at least this many times
// the fitted size on each side, and only at the scales whose IDCT averages
// whole pixel blocks (1/2, 1/4, 1/8): the scales in between alias fine
// repeating detail (fabric, lace, brick) into moiré that the Lanczos fit
// keeps, and closer to the fitted size the filter has too little to work on.
constexpr double kReducedScaleMargin = 2.0;
constexpr unsigned kReducedScales[] = {1, 2, 4};  // eighths, smallest first

// The smallest of those scales whose output is kReducedScaleMargin times
// `target` on both sides; else the full decode.
unsigned covering_scale(PixelSize full, PixelSize target) {
  for (unsigned n : kReducedScales) {
    // libjpeg's output side: ceil(side * n / 8).
    auto scaled = [n](int side) {
      const long long pixels = (static_cast<long long>(side) * n + 7) / 8;
      return static_cast<double>(pixels);
    };
    if (scaled(full.width) >= kReducedScaleMargin * target.width &&
        scaled(full.height) >= kReducedScaleMargin * target.height)
      return n;
  }
  return 8;
}

// `target_of` maps the stored size to the size the photo is fitted to in
// stored orientation, so the decoder can pick its scale.
// A decoded photo and its size in the file (larger than the pixels after a
// reduced-scale decode).
struct Decoded {
  cv::Mat pixels;
  PixelSize stored;
};

template <class TargetOf>
Result<Decoded> decode_jpeg(const std::filesystem::path& path, JpegScale scale, TargetOf target_of) {
  auto file = open_file(path);
  if (!file) return fail(file.error());
  cv::Mat image;
  const base::JpegDecoding jpeg{kDecodedBytesLimit, [&](std::uint32_t width, std::uint32_t height) {
                                  const PixelSize stored{static_cast<int>(width), static_cast<int>(height)};
                                  return scale == JpegScale::reduced ? covering_scale(stored, target_of(stored)) : 8u;
                                }};
  auto decoded = base::decode_jpeg(file->get(), jpeg, into(image));
  if (!decoded) return fail(decoded.error());
  return Decoded{image, {static_cast<int>(decoded->header.width), static_cast<int>(decoded->header.height)}};
}

// --- PNG (libpng) ---

Result<Decoded> decode_png(const std::filesystem::path& path) {
  auto file = open_file(path);
  if (!file) return fail(file.error());
  cv::Mat image;
  base::PngDecoding decoding;
  // A palette's transparency becomes an alpha channel that is dropped below;
  // grey's and RGB's are ignored.
  decoding.transparency_as_alpha = false;
  decoding.accept = [](const base::PngHeader& header) -> Result<> {
    // JPEG holds neither; refused as the encoder would refuse them.
    if (header.color_type == PNG_COLOR_TYPE_GRAY_ALPHA) return fail("cannot write mode LA as JPEG");
    if (header.color_type == PNG_COLOR_TYPE_GRAY && header.bit_depth == 16)
      return fail("cannot write mode I;16 as JPEG");
    return base::check_decode_size(header.width, header.height, 4 * (header.bit_depth == 16 ? 2 : 1),
                                   kDecodedBytesLimit);
  };
  auto decoded = base::decode_png(file->get(), decoding, into(image));
  if (!decoded) return fail(decoded.error());
  if (decoded->channels == 4) {
    // RGBA to RGB: the alpha channel is dropped, not composited.
    cv::Mat rgb(image.size(), CV_8UC3);
    const int from_to[] = {0, 0, 1, 1, 2, 2};
    cv::mixChannels(&image, 1, &rgb, 1, from_to, 3);
    image = rgb;
  }
  return Decoded{image, {image.cols, image.rows}};
}

// --- format ---

enum class Format { jpeg, png };

Result<Format> format_of(const std::filesystem::path& path) {
  auto file = open_file(path);
  if (!file) return fail(file.error());
  std::array<std::uint8_t, 8> head{};
  const std::size_t got = std::fread(head.data(), 1, head.size(), file->get());
  if (got >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF) return Format::jpeg;
  static constexpr std::array<std::uint8_t, 8> kPng = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (got == head.size() && head == kPng) return Format::png;
  return fail("cannot identify image file");
}

// --- JPEG encoder ---

struct JpegEncoder {
  jpeg_compress_struct info{};
  base::JpegError error{};
  bool created = false;
  unsigned char* buffer = nullptr;
  unsigned long size = 0;

  ~JpegEncoder() {
    if (created) jpeg_destroy_compress(&info);
    std::free(buffer);
  }

  bool encode(const cv::Mat& image) {
    base::install_jpeg_errors(*reinterpret_cast<jpeg_common_struct*>(&info), error);
    if (setjmp(error.jump)) return false;
    jpeg_create_compress(&info);
    created = true;
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = static_cast<JDIMENSION>(image.cols);
    info.image_height = static_cast<JDIMENSION>(image.rows);
    info.input_components = image.channels();
    info.in_color_space = image.channels() == 1 ? JCS_GRAYSCALE : image.channels() == 4 ? JCS_CMYK : JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 75, TRUE);
    info.optimize_coding = TRUE;
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
      auto* row = const_cast<JSAMPROW>(image.ptr<std::uint8_t>(static_cast<int>(info.next_scanline)));
      jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    return true;
  }
};

}  // namespace

PixelSize fit_within(PixelSize size, int limit) {
  if (size.width <= limit && size.height <= limit) return size;
  const bool wide = size.width >= size.height;
  const double longer = wide ? size.width : size.height;
  const double shorter = wide ? size.height : size.width;
  const double exact = shorter * limit / longer;
  const double ratio = longer / shorter;
  int below = std::max(1, static_cast<int>(std::floor(exact)));
  int above = below + 1;
  const int chosen =
      std::abs(static_cast<double>(limit) / below - ratio) <= std::abs(static_cast<double>(limit) / above - ratio)
          ? below
          : above;
  return wide ? PixelSize{limit, chosen} : PixelSize{chosen, limit};
}

Result<cv::Mat> fitted_photo(const std::filesystem::path& file, JpegScale scale) {
  auto format = format_of(file);
  if (!format) return fail(format.error());
  std::uint32_t orientation = 1;
  if (auto tags = base::exif::read_tags(file); tags && tags->orientation) orientation = *tags->orientation;
  // The fit is of the upright photo; resizing happens in stored orientation
  // (the filter is symmetric, so it commutes with the mirror and rotation).
  auto stored_target = [&](PixelSize stored) {
    if (!base::swaps_sides(orientation)) return fit_within(stored);
    PixelSize t = fit_within({stored.height, stored.width});
    return PixelSize{t.height, t.width};
  };
  auto decoded = *format == Format::jpeg ? decode_jpeg(file, scale, stored_target) : decode_png(file);
  if (!decoded) return fail(decoded.error());
  // The target comes from the size in the file, not from a reduced decode.
  const PixelSize target = stored_target(decoded->stored);
  const cv::Mat& pixels = decoded->pixels;
  cv::Mat fitted =
      target == PixelSize{pixels.cols, pixels.rows} ? pixels : lanczos_resize(pixels, target.width, target.height);
  return upright(fitted, orientation);
}

cv::Mat sharpen(const cv::Mat& image) {
  cv::Mat blurred;
  cv::GaussianBlur(image, blurred, cv::Size(0, 0), 1.0, 1.0, cv::BORDER_REPLICATE);
  cv::Mat out(image.size(), image.type());
  const int values = image.cols * image.channels();
  for (int y = 0; y < image.rows; ++y) {
    const std::uint8_t* in = image.ptr<std::uint8_t>(y);
    const std::uint8_t* soft = blurred.ptr<std::uint8_t>(y);
    std::uint8_t* res = out.ptr<std::uint8_t>(y);
    for (int i = 0; i < values; ++i) {
      const int diff = in[i] - soft[i];
      const int v = std::abs(diff) > 3 ? in[i] + diff * 120 / 100 : in[i];
      res[i] = static_cast<std::uint8_t>(std::clamp(v, 0, 255));
    }
  }
  return out;
}

Result<std::string> encode_jpeg(const cv::Mat& image) {
  if (image.depth() != CV_8U || (image.channels() != 1 && image.channels() != 3 && image.channels() != 4))
    return fail("cannot write this image mode as JPEG");
  JpegEncoder encoder;
  if (!encoder.encode(image)) return fail(encoder.error.message);
  return std::string(reinterpret_cast<const char*>(encoder.buffer), encoder.size);
}

Result<std::string> prepare_photo(const std::filesystem::path& file, JpegScale scale) {
  auto fitted = fitted_photo(file, scale);
  if (!fitted) return fail(fitted.error());
  return encode_jpeg(sharpen(*fitted));
}

}  // namespace pelnara::engine::upload
