#include "looklikefinaltouch3.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include <webp/decode.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/ximgproc/edge_filter.hpp>

#include "core/opencv_rows.hpp"
#include "pelnara/base/exif.hpp"
#include "pelnara/base/file_io.hpp"
#include "pelnara/base/image_decoders.hpp"
#include "pelnara/base/text.hpp"

namespace pelnara::engine::looklikefinaltouch3 {

namespace {

// The per-pixel steps run over bands of rows on OpenCV's threads, so they
// use the same threads as the library's own filters.
template <class RowFunction>
void for_each_row(int rows, RowFunction row_function) {
  cv::parallel_for_(cv::Range(0, rows), [&](const cv::Range& range) {
    for (int y = range.start; y < range.end; ++y) row_function(y);
  });
}

// Truncation toward zero of a value already within 0..255.
inline std::uint8_t truncated(double value) { return static_cast<std::uint8_t>(value); }
inline std::uint8_t clipped_truncated(double value) { return truncated(std::clamp(value, 0.0, 255.0)); }

// Skin, less the pixels with texture: a Laplacian magnitude above 15. The
// Laplacian of 8-bit grey is an integer within +-1020, so 16-bit signed
// holds it exactly and its magnitude thresholds as the 64-bit float one.
cv::Mat untextured_skin(const cv::Mat& img) {
  cv::Mat hsv, skin_mask, gray, laplacian;
  cv::cvtColor(img, hsv, cv::COLOR_BGR2HSV);
  cv::inRange(hsv, cv::Scalar(0, 15, 60), cv::Scalar(25, 255, 255), skin_mask);
  cv::cvtColor(img, gray, cv::COLOR_BGR2GRAY);
  cv::Laplacian(gray, laplacian, CV_16S);
  for_each_row(img.rows, [&](int y) {
    std::uint8_t* skin = skin_mask.ptr<std::uint8_t>(y);
    const std::int16_t* lap = laplacian.ptr<std::int16_t>(y);
    for (int x = 0; x < img.cols; ++x) {
      const bool hair = std::abs(static_cast<int>(lap[x])) > 15;
      skin[x] = hair ? 0 : skin[x];
    }
  });
  return skin_mask;
}

// Mean lightness of the pixels whose mask is above 200; 140 when none is.
double skin_lightness(const cv::Mat& lab, const cv::Mat& mask) {
  std::atomic<std::uint64_t> sum{0}, count{0};
  cv::parallel_for_(cv::Range(0, lab.rows), [&](const cv::Range& range) {
    std::uint64_t band_sum = 0, band_count = 0;
    for (int y = range.start; y < range.end; ++y) {
      const std::uint8_t* l = lab.ptr<std::uint8_t>(y);
      const std::uint8_t* m = mask.ptr<std::uint8_t>(y);
      for (int x = 0; x < lab.cols; ++x) {
        if (m[x] > 200) {
          band_sum += l[3 * x];
          ++band_count;
        }
      }
    }
    sum += band_sum;
    count += band_count;
  });
  return count == 0 ? 140.0 : static_cast<double>(sum) / static_cast<double>(count);
}

// Bytes of the image encoded as the path's extension asks, with the
// encoder's defaults.
Result<std::vector<std::uint8_t>> encoded_for(const std::filesystem::path& path, const cv::Mat& image) {
  std::vector<std::uint8_t> bytes;
  if (!cv::imencode(path.extension().string(), image, bytes))
    return fail("cannot encode " + path.string() + " as " + path.extension().string());
  return bytes;
}

std::string photo_name(const std::string& path) {
  return base::utf8_lossy(std::filesystem::path(path).filename().string());
}

struct StoredSize {
  std::uint64_t width = 0, height = 0;
};

// The size a JPEG, PNG or WebP file states in its header; nothing for other
// content or a header that cannot be read.
std::optional<StoredSize> stored_size(const std::string& bytes) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  auto container = base::exif::recognise_container(std::span(data, bytes.size()));
  if (container == base::exif::Container::webp) {
    int width = 0, height = 0;
    if (!WebPGetInfo(data, bytes.size(), &width, &height)) return std::nullopt;
    return StoredSize{static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height)};
  }
  if (container != base::exif::Container::jpeg && container != base::exif::Container::png) return std::nullopt;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(::fmemopen(const_cast<char*>(bytes.data()), bytes.size(), "rb"),
                                                       &std::fclose);
  if (!file) return std::nullopt;
  if (container == base::exif::Container::jpeg) {
    auto header = base::read_jpeg_header(file.get());
    if (!header) return std::nullopt;
    return StoredSize{header->width, header->height};
  }
  auto header = base::read_png_header(file.get());
  if (!header) return std::nullopt;
  return StoredSize{header->width, header->height};
}

}  // namespace

tl::expected<cv::Mat, ReadFault> read_photo(const std::string& input_path) {
  const std::string name = photo_name(input_path);
  if (input_path.empty()) return tl::unexpected(ReadFault{true, "no photo was given"});
  auto bytes = base::read_regular_file(input_path);
  if (!bytes) {
    if (bytes.error() == base::kNotRegularFile) return tl::unexpected(ReadFault{true, name + " is not a regular file"});
    return tl::unexpected(ReadFault{true, name + " cannot be read: " + bytes.error()});
  }
  const std::string unreadable = name + " cannot be read as a photo";
  auto size = stored_size(*bytes);
  if (!size) return tl::unexpected(ReadFault{true, unreadable});
  if (!base::check_decode_size(size->width, size->height, 1, kMaxSmoothPixels)) {
    return tl::unexpected(ReadFault{false, name + " is too large to smooth (" + std::to_string(size->width) +
                                               " \u00d7 " + std::to_string(size->height) + ")"});
  }
  // cv::Mat counts its columns in an int.
  if (bytes->size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    return tl::unexpected(ReadFault{false, name + " is too large to smooth"});
  try {
    const cv::Mat encoded(1, static_cast<int>(bytes->size()), CV_8U, bytes->data());
    cv::Mat stored = cv::imdecode(encoded, cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION);
    if (stored.empty()) return tl::unexpected(ReadFault{true, unreadable});
    auto tags = base::exif::read_tags(std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
    if (!tags || !tags->orientation) return stored;
    return upright(stored, *tags->orientation);
  } catch (const cv::Exception& e) {
    return tl::unexpected(ReadFault{false, e.err.empty() ? std::string(e.what()) : e.err});
  }
}

SizeFactors size_factors(int height, int width) {
  SizeFactors f;
  f.scale = std::clamp(std::max(height, width) / 2500.0, 0.3, 1.5);
  f.dyn_blur = std::max(5, static_cast<int>(21 * f.scale));
  if (f.dyn_blur % 2 == 0) f.dyn_blur += 1;
  f.radius = std::max(6, static_cast<int>(20 * f.scale));
  return f;
}

cv::Mat process_step_by_step(const cv::Mat& img) {
  cv::Mat final_mask = untextured_skin(img);
  cv::GaussianBlur(final_mask, final_mask, cv::Size(25, 25), 0);

  cv::Mat low_freq;
  cv::bilateralFilter(img, low_freq, 9, 75, 75);
  cv::Mat lab;
  cv::cvtColor(low_freq, lab, cv::COLOR_BGR2Lab);

  const double avg_l = skin_lightness(lab, final_mask);
  const double boost = avg_l > 175 ? 1.0 : std::clamp(200.0 / std::max(avg_l, 1.0), 1.0, 1.35);
  // L has 256 values: the gamma lift is a table.
  std::array<double, 256> lifted{};
  for (int v = 0; v < 256; ++v) lifted[v] = std::pow(v / 255.0, 1.0 / boost) * 255.0;

  // The new L, blended by the mask, in place; a and b stay.
  for_each_row(lab.rows, [&](int y) {
    std::uint8_t* px = lab.ptr<std::uint8_t>(y);
    const std::uint8_t* m = final_mask.ptr<std::uint8_t>(y);
    for (int x = 0; x < lab.cols; ++x) {
      const double weight = m[x] / 255.0;
      const std::uint8_t l = px[3 * x];
      px[3 * x] = clipped_truncated(lifted[l] * weight + l * (1.0 - weight));
    }
  });
  cv::Mat result;
  cv::cvtColor(lab, result, cv::COLOR_Lab2BGR);

  // Tone plus the detail the bilateral filter took away (img - low_freq):
  // integers throughout, so the float sum, clip and truncation are exact.
  for_each_row(result.rows, [&](int y) {
    std::uint8_t* out = result.ptr<std::uint8_t>(y);
    const std::uint8_t* source = img.ptr<std::uint8_t>(y);
    const std::uint8_t* low = low_freq.ptr<std::uint8_t>(y);
    for (int i = 0; i < 3 * result.cols; ++i) {
      out[i] = static_cast<std::uint8_t>(std::clamp(int(out[i]) + int(source[i]) - int(low[i]), 0, 255));
    }
  });

  // Shadows (grey 75 or less) 10 % darker, truncated.
  std::array<std::uint8_t, 256> darker{};
  for (int v = 0; v < 256; ++v) darker[v] = static_cast<std::uint8_t>(static_cast<float>(v) * 0.9f);
  cv::Mat gray;
  cv::cvtColor(result, gray, cv::COLOR_BGR2GRAY);
  for_each_row(result.rows, [&](int y) {
    std::uint8_t* out = result.ptr<std::uint8_t>(y);
    const std::uint8_t* g = gray.ptr<std::uint8_t>(y);
    for (int x = 0; x < result.cols; ++x) {
      if (g[x] > 75) continue;
      for (int c = 0; c < 3; ++c) out[3 * x + c] = darker[out[3 * x + c]];
    }
  });
  return result;
}

cv::Mat smooth_image(const cv::Mat& img) {
  const SizeFactors f = size_factors(img.rows, img.cols);
  cv::Mat img_lit = process_step_by_step(img);

  cv::Mat gray, ycrcb, hsv, skin_m, hsv_mask;
  cv::cvtColor(img_lit, gray, cv::COLOR_BGR2GRAY);
  cv::cvtColor(img_lit, ycrcb, cv::COLOR_BGR2YCrCb);
  cv::inRange(ycrcb, cv::Scalar(0, 130, 75), cv::Scalar(255, 180, 135), skin_m);
  cv::cvtColor(img_lit, hsv, cv::COLOR_BGR2HSV);
  cv::inRange(hsv, cv::Scalar(0, 15, 60), cv::Scalar(30, 160, 255), hsv_mask);
  cv::bitwise_or(skin_m, hsv_mask, skin_m);
  const cv::Mat kernel = cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(15, 15));
  cv::morphologyEx(skin_m, skin_m, cv::MORPH_CLOSE, kernel);
  cv::dilate(skin_m, skin_m, kernel, cv::Point(-1, -1), 1);

  cv::Mat blurred, edges, dark;
  cv::GaussianBlur(gray, blurred, cv::Size(5, 5), 0);
  cv::Canny(blurred, edges, 80, 170);
  cv::dilate(edges, edges, cv::Mat::ones(2, 2, CV_8U), cv::Point(-1, -1), 1);
  cv::threshold(gray, dark, 65, 255, cv::THRESH_BINARY_INV);
  cv::bitwise_or(edges, dark, edges);
  cv::subtract(skin_m, edges, skin_m);
  cv::GaussianBlur(skin_m, skin_m, cv::Size(f.dyn_blur, f.dyn_blur), 0);

  cv::Mat clean, smooth;
  cv::bilateralFilter(img_lit, clean, 11, 35, 35);
  cv::ximgproc::guidedFilter(img_lit, clean, smooth, f.radius, 500);

  // smooth x weight + lifted x (1 - weight) in single precision, truncated;
  // the weight, the blurred mask / 255, is the same for the three channels.
  cv::Mat final_base(img_lit.size(), CV_8UC3);
  for_each_row(final_base.rows, [&](int y) {
    std::uint8_t* out = final_base.ptr<std::uint8_t>(y);
    const std::uint8_t* s = smooth.ptr<std::uint8_t>(y);
    const std::uint8_t* lit = img_lit.ptr<std::uint8_t>(y);
    const std::uint8_t* m = skin_m.ptr<std::uint8_t>(y);
    for (int x = 0; x < final_base.cols; ++x) {
      const float weight = static_cast<float>(m[x]) / 255.0f;
      const float rest = 1.0f - weight;
      for (int c = 0; c < 3; ++c) {
        const int i = 3 * x + c;
        out[i] = static_cast<std::uint8_t>(static_cast<float>(s[i]) * weight + static_cast<float>(lit[i]) * rest);
      }
    }
  });
  cv::Mat final_output;
  cv::addWeighted(final_base, 0.9, img_lit, 0.1, 0, final_output);
  return final_output;
}

Result<std::filesystem::path> single_result_path() {
  auto folder = base::private_temp_folder();
  if (!folder) return fail(folder.error());
  return *folder / kSingleResultName;
}

Result<std::string> write_result(const cv::Mat& image, const std::optional<std::string>& output_path) {
  try {
    std::filesystem::path target;
    if (output_path && !output_path->empty()) {
      target = *output_path;
    } else {
      auto single = single_result_path();
      if (!single) return fail(single.error());
      target = *single;
    }
    auto bytes = encoded_for(target, image);
    if (!bytes) return fail(bytes.error());
    auto written =
        base::replace_user_file(target, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!written) return fail("cannot write " + target.string() + ": " + written.error());
    return target.string();
  } catch (const cv::Exception& e) {
    return fail(e.err.empty() ? std::string(e.what()) : e.err);
  }
}

Result<std::optional<std::string>> final_master_tone_lock(const std::string& input_path,
                                                          const std::optional<std::string>& output_path) {
  auto img = read_photo(input_path);
  if (!img) {
    if (img.error().unreadable) return std::optional<std::string>();
    return fail(img.error().text);
  }
  cv::Mat final_output;
  try {
    final_output = smooth_image(*img);
  } catch (const cv::Exception& e) {
    return fail(e.err.empty() ? std::string(e.what()) : e.err);
  }
  auto written = write_result(final_output, output_path);
  if (!written) return fail(written.error());
  return std::optional<std::string>(*written);
}

}  // namespace pelnara::engine::looklikefinaltouch3
