// Images of the QR album tests: written by the tests, and uploaded bytes
// decoded back.
#pragma once
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "../lib/image_fixtures.hpp"
#include "pelnara/base/image_decoders.hpp"
#include "psd_test_writer.hpp"

namespace pelnara::testing {

struct DecodedJpeg {
  int width = 0, height = 0, channels = 0;
  std::vector<std::uint8_t> pixels;
  // The sample of channel c at (x, y).
  int at(int x, int y, int c) const { return pixels[(static_cast<std::size_t>(y) * width + x) * channels + c]; }
};

// The bytes decoded as a JPEG; empty (width 0) when they are not one.
inline DecodedJpeg decode_jpeg_bytes(const std::string& bytes) {
  DecodedJpeg out;
  if (bytes.size() < 3 || bytes.compare(0, 3, "\xFF\xD8\xFF") != 0) return out;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(fmemopen(const_cast<char*>(bytes.data()), bytes.size(), "rb"),
                                                       &std::fclose);
  auto decoded = base::decode_jpeg(file.get(), base::JpegDecoding{1u << 30, {}}, [&](int w, int h, int ch) {
    out.width = w, out.height = h, out.channels = ch;
    out.pixels.assign(static_cast<std::size_t>(w) * h * ch, 0);
    return base::RowsBuffer{out.pixels.data(), static_cast<std::size_t>(w) * ch};
  });
  if (!decoded) return DecodedJpeg{};
  return out;
}

// An RGB image whose left half is one colour and right half another.
inline cv::Mat two_halves(int width, int height, cv::Vec3b left, cv::Vec3b right) {
  cv::Mat image(height, width, CV_8UC3);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) image.at<cv::Vec3b>(y, x) = x < width / 2 ? left : right;
  return image;
}

// An 8-bit RGB PSD whose composite is one colour.
inline void write_solid_psd(const std::string& path, std::uint32_t width, std::uint32_t height, cv::Vec3b rgb) {
  test::PsdSpec spec;
  spec.width = width;
  spec.height = height;
  for (int c = 0; c < 3; ++c) spec.planes.emplace_back(static_cast<std::size_t>(width) * height, rgb[c]);
  std::ofstream(path, std::ios::binary) << test::write_psd(spec);
}

inline void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace pelnara::testing
