// Small image files written by the tests themselves: JPEG (with an optional
// EXIF orientation), 8- and 16-bit PNG (with an optional eXIf chunk), and
// the reading back of a WebP thumbnail.
#pragma once
#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>
#include <zlib.h>
#include <opencv2/core.hpp>

#include "pelnara/testing/camera_exif.hpp"
#include "pelnara/testing/files.hpp"
#include "pelnara/testing/temp_folder.hpp"

namespace pelnara::testing {

// Baseline JPEG of an 8-bit grey or RGB image, 4:2:0 for colour (the
// encoder's default).
inline void write_jpeg(const std::string& path, const cv::Mat& image, int quality = 90,
                       std::optional<std::uint16_t> orientation = std::nullopt) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) throw std::runtime_error("cannot create " + path);
  jpeg_compress_struct info{};
  jpeg_error_mgr error{};
  info.err = jpeg_std_error(&error);
  jpeg_create_compress(&info);
  jpeg_stdio_dest(&info, file);
  info.image_width = static_cast<JDIMENSION>(image.cols);
  info.image_height = static_cast<JDIMENSION>(image.rows);
  info.input_components = image.channels();
  info.in_color_space = image.channels() == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  jpeg_start_compress(&info, TRUE);
  if (orientation) {
    std::vector<std::uint8_t> app1{'E', 'x', 'i', 'f', 0, 0};
    auto block = camera_exif_block({.orientation = *orientation, .little_endian = false});
    app1.insert(app1.end(), block.begin(), block.end());
    jpeg_write_marker(&info, JPEG_APP0 + 1, app1.data(), static_cast<unsigned>(app1.size()));
  }
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = const_cast<std::uint8_t*>(image.ptr<std::uint8_t>(static_cast<int>(info.next_scanline)));
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::fclose(file);
}

// PNG of an image of CV_8U or CV_16U with 1 to 4 channels (grey, grey and
// alpha, RGB, RGBA), samples in host order.
inline void write_png(const std::string& path, const cv::Mat& image,
                      std::optional<std::uint16_t> orientation = std::nullopt) {
  static const int types[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                              PNG_COLOR_TYPE_RGB_ALPHA};
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) throw std::runtime_error("cannot create " + path);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, file);
  const int depth = image.depth() == CV_16U ? 16 : 8;
  png_set_IHDR(png, info, static_cast<png_uint_32>(image.cols), static_cast<png_uint_32>(image.rows), depth,
               types[image.channels() - 1], PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  std::vector<std::uint8_t> exif;
  if (orientation) {
    exif = camera_exif_block({.orientation = *orientation, .little_endian = false});
    png_set_eXIf_1(png, info, static_cast<png_uint_32>(exif.size()), exif.data());
  }
  png_write_info(png, info);
  if (depth == 16) png_set_swap(png);
  for (int y = 0; y < image.rows; ++y) png_write_row(png, image.ptr<std::uint8_t>(y));
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  std::fclose(file);
}

// A written file's bytes with four bytes replaced at an offset.
inline void patch_file(const std::string& path, std::size_t offset, const std::vector<std::uint8_t>& bytes) {
  std::string content = read_text(path);
  for (std::size_t i = 0; i < bytes.size(); ++i) content[offset + i] = static_cast<char>(bytes[i]);
  write_text(path, content);
}

// A PNG that claims a size in its header (CRC fixed) over small image data.
inline void write_png_claiming(const std::string& path, std::uint32_t width, std::uint32_t height) {
  write_png(path, cv::Mat(4, 4, CV_8UC3, cv::Scalar(1, 2, 3)));
  auto be = [](std::uint32_t v) {
    return std::vector<std::uint8_t>{std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8),
                                     std::uint8_t(v)};
  };
  patch_file(path, 16, be(width));
  patch_file(path, 20, be(height));
  std::string content = read_text(path);
  const auto crc = crc32(0, reinterpret_cast<const Bytef*>(content.data() + 12), 17);
  patch_file(path, 29, be(static_cast<std::uint32_t>(crc)));
}

// The thumbnail file decoded as RGBA; empty when it is not a WebP image.
inline cv::Mat read_webp_rgba(const std::string& path) {
  const std::string bytes = read_text(path);
  int width = 0, height = 0;
  std::uint8_t* pixels =
      WebPDecodeRGBA(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), &width, &height);
  if (!pixels) return {};
  cv::Mat out = cv::Mat(height, width, CV_8UC4, pixels).clone();
  WebPFree(pixels);
  return out;
}

// Photo-like content: soft shapes in every channel and a fine grain.
inline cv::Mat photo_like(int width, int height, unsigned seed = 7) {
  cv::Mat image(height, width, CV_8UC3);
  std::mt19937 random(seed);
  std::normal_distribution<float> grain(0.0f, 4.0f);
  for (int y = 0; y < height; ++y) {
    auto* row = image.ptr<std::uint8_t>(y);
    for (int x = 0; x < width; ++x) {
      const float u = static_cast<float>(x) / width, v = static_cast<float>(y) / height;
      const float base[3] = {
          120 + 80 * std::sin(6.1f * u + 2.3f * v) * std::cos(3.7f * v),
          110 + 70 * std::cos(4.3f * u - 5.1f * v),
          100 + 60 * std::sin(9.7f * u * v + 1.1f) + 30 * std::cos(13.0f * u),
      };
      for (int c = 0; c < 3; ++c) row[3 * x + c] = cv::saturate_cast<std::uint8_t>(base[c] + grain(random));
    }
  }
  return image;
}

}  // namespace pelnara::testing
