#include "core/upload/photo_preparation.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include <jpeglib.h>
#include <png.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/upload/lanczos.hpp"
#include "pelnara/base/exif.hpp"
#include "pelnara/base/file_io.hpp"

namespace pelnara::engine::upload {

namespace {

// Decoded pixels beyond this are refused before anything is allocated.
constexpr std::uint64_t kDecodedBytesLimit = std::uint64_t{1} << 30;

bool within_limit(std::uint64_t width, std::uint64_t height, std::uint64_t bytes_per_pixel) {
  return width > 0 && height > 0 && width * height <= kDecodedBytesLimit / bytes_per_pixel;
}

std::string over_limit(std::uint64_t width, std::uint64_t height) {
  return "image of " + std::to_string(width) + " x " + std::to_string(height) + " exceeds the decoding limit";
}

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
// The libjpeg calls live in small functions without C++ objects of their
// own, so the jump back from a fault skips no destructor.

struct JpegError {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void jpeg_fail(j_common_ptr info) {
  auto* error = reinterpret_cast<JpegError*>(info->err);
  info->err->format_message(info, error->message);
  std::longjmp(error->jump, 1);
}

void jpeg_ignore(j_common_ptr, int) {}

void install_errors(jpeg_common_struct& info, JpegError& error) {
  info.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = jpeg_fail;
  error.manager.emit_message = jpeg_ignore;
  error.message[0] = '\0';
}

struct JpegDecoder {
  jpeg_decompress_struct info{};
  JpegError error{};
  bool created = false;

  ~JpegDecoder() {
    if (created) jpeg_destroy_decompress(&info);
  }

  bool read_header(std::FILE* file) {
    install_errors(*reinterpret_cast<jpeg_common_struct*>(&info), error);
    if (setjmp(error.jump)) return false;
    jpeg_create_decompress(&info);
    created = true;
    jpeg_stdio_src(&info, file);
    jpeg_read_header(&info, TRUE);
    return true;
  }

  bool start(unsigned scale_num) {
    if (setjmp(error.jump)) return false;
    info.scale_num = scale_num;
    info.scale_denom = 8;
    jpeg_start_decompress(&info);
    return true;
  }

  bool read_rows(std::uint8_t* pixels, std::size_t stride) {
    if (setjmp(error.jump)) return false;
    while (info.output_scanline < info.output_height) {
      JSAMPROW row = pixels + stride * info.output_scanline;
      jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    return true;
  }
};

// A reduced-scale decode is kept only while it is at least this many times
// the fitted size on each side: from there the Lanczos reduction hides the
// approximation of the scaled IDCT (within 2 levels per channel of the full
// decode on photo-like content; at twice the size 3, at the bare covering
// scale up to 5).
constexpr double kReducedScaleMargin = 2.5;

// The smallest DCT scale n/8 whose output is kReducedScaleMargin times
// `target` on both sides.
unsigned covering_scale(PixelSize full, PixelSize target) {
  for (unsigned n = 1; n < 8; ++n) {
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
  JpegDecoder decoder;
  if (!decoder.read_header(file->get())) return fail(decoder.error.message);
  auto& info = decoder.info;
  const bool cmyk = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
  const bool grey = info.jpeg_color_space == JCS_GRAYSCALE;
  info.out_color_space = cmyk ? JCS_CMYK : grey ? JCS_GRAYSCALE : JCS_RGB;
  const int components = cmyk ? 4 : grey ? 1 : 3;
  if (!within_limit(info.image_width, info.image_height, components))
    return fail(over_limit(info.image_width, info.image_height));
  const PixelSize full{static_cast<int>(info.image_width), static_cast<int>(info.image_height)};
  const unsigned n = scale == JpegScale::reduced ? covering_scale(full, target_of(full)) : 8;
  if (!decoder.start(n)) return fail(decoder.error.message);
  cv::Mat image(static_cast<int>(info.output_height), static_cast<int>(info.output_width), CV_8UC(components));
  if (!decoder.read_rows(image.data, image.step)) return fail(decoder.error.message);
  return Decoded{image, full};
}

// --- PNG (libpng) ---

struct PngDecoder {
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::string message = "PNG decoding failed";

  ~PngDecoder() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }

  static void on_error(png_structp png, png_const_charp text) {
    static_cast<PngDecoder*>(png_get_error_ptr(png))->message = text;
    png_longjmp(png, 1);
  }
  static void on_warning(png_structp, png_const_charp) {}

  bool read_info(std::FILE* file) {
    png = png_create_read_struct(PNG_LIBPNG_VER_STRING, this, on_error, on_warning);
    if (!png) return false;
    info = png_create_info_struct(png);
    if (!info) return false;
    if (setjmp(png_jmpbuf(png))) return false;
    png_init_io(png, file);
    png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
    png_read_info(png, info);
    return true;
  }

  // 8 bits per channel: palettes expanded to RGB (a transparency table
  // becomes an alpha channel that is dropped later), low-depth grey to 8
  // bits, 16-bit colour scaled to 8; grey's transparency is ignored.
  bool set_transforms(int color, int depth) {
    if (setjmp(png_jmpbuf(png))) return false;
    if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (color == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
    if (depth == 16) png_set_scale_16(png);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    return true;
  }

  bool read_rows(png_bytepp rows) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_read_image(png, rows);
    png_read_end(png, nullptr);
    return true;
  }
};

Result<Decoded> decode_png(const std::filesystem::path& path) {
  auto file = open_file(path);
  if (!file) return fail(file.error());
  PngDecoder decoder;
  if (!decoder.read_info(file->get())) return fail(decoder.message);
  const png_uint_32 width = png_get_image_width(decoder.png, decoder.info);
  const png_uint_32 height = png_get_image_height(decoder.png, decoder.info);
  const int color = png_get_color_type(decoder.png, decoder.info);
  const int depth = png_get_bit_depth(decoder.png, decoder.info);
  // JPEG holds neither; refused as the encoder would refuse them.
  if (color == PNG_COLOR_TYPE_GRAY_ALPHA) return fail("cannot write mode LA as JPEG");
  if (color == PNG_COLOR_TYPE_GRAY && depth == 16) return fail("cannot write mode I;16 as JPEG");
  if (!within_limit(width, height, 4 * (depth == 16 ? 2 : 1))) return fail(over_limit(width, height));
  if (!decoder.set_transforms(color, depth)) return fail(decoder.message);
  const int channels = png_get_channels(decoder.png, decoder.info);
  cv::Mat image(static_cast<int>(height), static_cast<int>(width), CV_8UC(channels));
  if (png_get_rowbytes(decoder.png, decoder.info) != image.step) return fail("unexpected PNG row layout");
  std::vector<png_bytep> rows(height);
  for (png_uint_32 y = 0; y < height; ++y) rows[y] = image.ptr<std::uint8_t>(static_cast<int>(y));
  if (!decoder.read_rows(rows.data())) return fail(decoder.message);
  if (channels == 4) {
    // RGBA to RGB: the alpha channel is dropped, not composited.
    cv::Mat rgb(image.size(), CV_8UC3);
    const int from_to[] = {0, 0, 1, 1, 2, 2};
    cv::mixChannels(&image, 1, &rgb, 1, from_to, 3);
    image = rgb;
  }
  return Decoded{image, {image.cols, image.rows}};
}

// --- orientation ---

bool swaps_sides(std::uint32_t orientation) { return orientation >= 5 && orientation <= 8; }

// The mirror and rotation that bring an EXIF-oriented image upright.
cv::Mat upright(const cv::Mat& image, std::uint32_t orientation) {
  cv::Mat out;
  switch (orientation) {
    case 2: cv::flip(image, out, 1); break;
    case 3: cv::flip(image, out, -1); break;
    case 4: cv::flip(image, out, 0); break;
    case 5: cv::transpose(image, out); break;
    case 6:
      cv::transpose(image, out);
      cv::flip(out, out, 1);
      break;
    case 7:
      cv::transpose(image, out);
      cv::flip(out, out, -1);
      break;
    case 8:
      cv::transpose(image, out);
      cv::flip(out, out, 0);
      break;
    default: return image;
  }
  return out;
}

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
  JpegError error{};
  bool created = false;
  unsigned char* buffer = nullptr;
  unsigned long size = 0;

  ~JpegEncoder() {
    if (created) jpeg_destroy_compress(&info);
    std::free(buffer);
  }

  bool encode(const cv::Mat& image) {
    install_errors(*reinterpret_cast<jpeg_common_struct*>(&info), error);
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
    if (!swaps_sides(orientation)) return fit_within(stored);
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
