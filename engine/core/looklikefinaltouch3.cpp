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
  // Bands run at the same time and in no set order, so row_function may write only to its own row
  // and must not read what another row writes.
  cv::parallel_for_(cv::Range(0, rows), [&](const cv::Range& range) {
    for (int y = range.start; y < range.end; ++y) row_function(y);
  });
}

// Truncation toward zero of a value already within 0..255.
inline std::uint8_t truncated(double value) { return static_cast<std::uint8_t>(value); }
// The clamp has to come before the cast: converting a double outside the range of an 8-bit integer
// is undefined.
inline std::uint8_t clipped_truncated(double value) { return truncated(std::clamp(value, 0.0, 255.0)); }

// Skin, less the pixels with texture: a Laplacian magnitude above 15. The
// Laplacian of 8-bit grey is an integer within +-1020, so 16-bit signed
// holds it exactly and its magnitude thresholds as the 64-bit float one.
cv::Mat untextured_skin(const cv::Mat& img) {
  cv::Mat hsv, skin_mask, gray, laplacian;
  cv::cvtColor(img, hsv, cv::COLOR_BGR2HSV);
  // OpenCV stores 8-bit hue in half degrees, so 0..25 spans 0 to 50 degrees, red to orange-yellow.
  // The lower bounds on saturation and value drop greyish and dark pixels.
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
  // Each band sums locally and touches the shared counters once, at its end, so threads do not
  // contend for every pixel. Integer sums also make the mean independent of how the rows are
  // split.
  std::atomic<std::uint64_t> sum{0}, count{0};
  cv::parallel_for_(cv::Range(0, lab.rows), [&](const cv::Range& range) {
    std::uint64_t band_sum = 0, band_count = 0;
    for (int y = range.start; y < range.end; ++y) {
      const std::uint8_t* l = lab.ptr<std::uint8_t>(y);
      const std::uint8_t* m = mask.ptr<std::uint8_t>(y);
      for (int x = 0; x < lab.cols; ++x) {
        // The mask arrives blurred, so this threshold keeps the inside of skin areas and leaves
        // out their soft borders.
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

// The one exception to running every step on the whole frame: the guided
// and the bilateral filters run on horizontal bands of rows. Why: with a
// colour guide the guided filter keeps over 30 float planes of its input's
// size (3 GiB more for a 24 MP photo), which alone outgrows a photographer's
// machine; on bands it needs that only for a band, so the memory is bounded
// by the band. The pixels stay the whole-frame filter's: each band is
// filtered together with the real rows around it, as many as the filter can
// reach from the band's own rows, and only the band's own rows are kept; a
// band at the image's top or bottom adds no rows there, so the filter's own
// border rule applies to the image's edges as before. Every step that looks
// further (edge tracking, the skin mean, the blurs) runs on the whole frame.
//
// `filter(rows)` answers the filtered image of the rows `rows` of the source;
// the bands are taken from the top, at most `band_rows` rows each.
template <class Filter>
cv::Mat filtered_in_bands(cv::Size size, int type, int band_rows, int overlap, Filter filter) {
  cv::Mat dst(size, type);
  band_rows = std::max(1, band_rows);
  for (int y0 = 0; y0 < size.height; y0 += band_rows) {
    const int y1 = std::min(size.height, y0 + band_rows);
    const int top = std::max(0, y0 - overlap), bottom = std::min(size.height, y1 + overlap);
    const cv::Mat band = filter(cv::Range(top, bottom));
    band.rowRange(y0 - top, y1 - top).copyTo(dst.rowRange(y0, y1));
  }
  return dst;
}

// Bands of about this many pixels, overlap included: about 30 MiB of
// working memory for the bilateral filter, 400 MiB for the guided one; at
// least a few rows more than the overlap, so that it does not dominate.
constexpr int kBilateralBandPixels = 4'000'000;
constexpr int kGuidedBandPixels = 3'000'000;

int band_rows_for(int band_rows, int cols, int band_pixels, int overlap) {
  if (band_rows > 0) return band_rows;
  return std::max(band_pixels / std::max(1, cols) - 2 * overlap, std::max(32, overlap));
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

cv::Mat banded_bilateral_filter(const cv::Mat& src, int diameter, double sigma_color, double sigma_space,
                                int band_rows) {
  // OpenCV's bilateral filter reaches diameter / 2 rows away.
  const int overlap = diameter / 2;
  return filtered_in_bands(src.size(), src.type(), band_rows_for(band_rows, src.cols, kBilateralBandPixels, overlap),
                           overlap, [&](cv::Range rows) {
                             cv::Mat band;
                             cv::bilateralFilter(src.rowRange(rows), band, diameter, sigma_color, sigma_space);
                             return band;
                           });
}

cv::Mat banded_guided_filter(const cv::Mat& guide, const cv::Mat& src, int radius, double eps, int band_rows) {
  // The filter's coefficients are box means of radius `radius`, and its
  // output box means of the coefficients: a row depends on the rows within
  // twice the radius.
  const int overlap = 2 * radius;
  return filtered_in_bands(src.size(), src.type(), band_rows_for(band_rows, src.cols, kGuidedBandPixels, overlap),
                           overlap, [&](cv::Range rows) {
                             cv::Mat band;
                             cv::ximgproc::guidedFilter(guide.rowRange(rows), src.rowRange(rows), band, radius, eps);
                             return band;
                           });
}

SizeFactors size_factors(int height, int width) {
  SizeFactors f;
  // A long side of 1000 gives scale 0.4, blur 8 raised to 9, and radius 8; from 3750 up the scale
  // stays at 1.5, with blur 31 and radius 30.
  f.scale = std::clamp(std::max(height, width) / 2500.0, 0.3, 1.5);
  f.dyn_blur = std::max(5, static_cast<int>(21 * f.scale));
  // GaussianBlur accepts only odd kernel sizes.
  if (f.dyn_blur % 2 == 0) f.dyn_blur += 1;
  f.radius = std::max(6, static_cast<int>(20 * f.scale));
  return f;
}

cv::Mat process_step_by_step(const cv::Mat& img) {
  cv::Mat final_mask = untextured_skin(img);
  cv::GaussianBlur(final_mask, final_mask, cv::Size(25, 25), 0);

  cv::Mat low_freq = banded_bilateral_filter(img, 9, 75, 75);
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
  final_mask.release();
  cv::Mat result;
  cv::cvtColor(lab, result, cv::COLOR_Lab2BGR);
  lab.release();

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
  low_freq.release();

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

namespace {

// The feathered skin weight of the lifted image: the skin masks, filled,
// less edges and shadows, blurred. Its intermediate planes go when it returns.
cv::Mat skin_weight(const cv::Mat& img_lit, int dyn_blur) {
  cv::Mat skin_m, hsv_mask;
  {
    cv::Mat ycrcb;
    cv::cvtColor(img_lit, ycrcb, cv::COLOR_BGR2YCrCb);
    cv::inRange(ycrcb, cv::Scalar(0, 130, 75), cv::Scalar(255, 180, 135), skin_m);
  }
  {
    cv::Mat hsv;
    cv::cvtColor(img_lit, hsv, cv::COLOR_BGR2HSV);
    cv::inRange(hsv, cv::Scalar(0, 15, 60), cv::Scalar(30, 160, 255), hsv_mask);
  }
  cv::bitwise_or(skin_m, hsv_mask, skin_m);
  hsv_mask.release();
  const cv::Mat kernel = cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(15, 15));
  cv::morphologyEx(skin_m, skin_m, cv::MORPH_CLOSE, kernel);
  cv::dilate(skin_m, skin_m, kernel, cv::Point(-1, -1), 1);

  cv::Mat gray, edges, dark;
  cv::cvtColor(img_lit, gray, cv::COLOR_BGR2GRAY);
  {
    cv::Mat blurred;
    cv::GaussianBlur(gray, blurred, cv::Size(5, 5), 0);
    cv::Canny(blurred, edges, 80, 170);
  }
  cv::dilate(edges, edges, cv::Mat::ones(2, 2, CV_8U), cv::Point(-1, -1), 1);
  cv::threshold(gray, dark, 65, 255, cv::THRESH_BINARY_INV);
  gray.release();
  cv::bitwise_or(edges, dark, edges);
  dark.release();
  cv::subtract(skin_m, edges, skin_m);
  edges.release();
  cv::GaussianBlur(skin_m, skin_m, cv::Size(dyn_blur, dyn_blur), 0);
  return skin_m;
}

}  // namespace

cv::Mat smooth_image(cv::Mat img) {
  const SizeFactors f = size_factors(img.rows, img.cols);
  const cv::Mat img_lit = process_step_by_step(img);
  img.release();
  const cv::Mat weight = skin_weight(img_lit, f.dyn_blur);

  cv::Mat smooth;
  {
    const cv::Mat clean = banded_bilateral_filter(img_lit, 11, 35, 35);
    smooth = banded_guided_filter(img_lit, clean, f.radius, 500);
  }

  // smooth x weight + lifted x (1 - weight) in single precision, truncated,
  // in place; the weight, the blurred mask / 255, is the same for the three
  // channels.
  for_each_row(smooth.rows, [&](int y) {
    std::uint8_t* s = smooth.ptr<std::uint8_t>(y);
    const std::uint8_t* lit = img_lit.ptr<std::uint8_t>(y);
    const std::uint8_t* m = weight.ptr<std::uint8_t>(y);
    for (int x = 0; x < smooth.cols; ++x) {
      const float w = static_cast<float>(m[x]) / 255.0f;
      const float rest = 1.0f - w;
      for (int c = 0; c < 3; ++c) {
        const int i = 3 * x + c;
        s[i] = static_cast<std::uint8_t>(static_cast<float>(s[i]) * w + static_cast<float>(lit[i]) * rest);
      }
    }
  });
  cv::addWeighted(smooth, 0.9, img_lit, 0.1, 0, smooth);
  return smooth;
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
    final_output = smooth_image(std::move(*img));
  } catch (const cv::Exception& e) {
    return fail(e.err.empty() ? std::string(e.what()) : e.err);
  }
  auto written = write_result(final_output, output_path);
  if (!written) return fail(written.error());
  return std::optional<std::string>(*written);
}

}  // namespace pelnara::engine::looklikefinaltouch3
