// The Engine's skin smoothing: the lightness of skin is lifted first, then
// skin areas are smoothed with an edge-preserving filter while edges, fine
// texture such as hair and dark parts stay sharp, and the result is blended
// back over the lifted photo. One photo file in, one result file out; no
// state between calls, so calls may run on several threads at once.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <opencv2/core.hpp>

#include "pelnara/base/result.hpp"

namespace pelnara::engine::looklikefinaltouch3 {

inline constexpr const char* kSingleResultName = "Pelnara_Smooth.bmp";

// The values that follow the photo's long side.
struct SizeFactors {
  double scale = 1.0;  // clamp(long side / 2500, 0.3, 1.5)
  int dyn_blur = 21;   // the skin weight's feather, odd
  int radius = 20;     // the guided filter's radius
};
SizeFactors size_factors(int height, int width);

// The tone lift of an 8-bit BGR image: a new image of the same size.
cv::Mat process_step_by_step(const cv::Mat& img);

// The smoothing of an upright 8-bit BGR image, as written to the result file.
// Takes the image by value so that a caller who moves it in lets its pixels
// go as soon as the tone lift has read them.
cv::Mat smooth_image(cv::Mat img);

// OpenCV's bilateral and guided filters, run over horizontal bands of rows so
// that their working memory stays that of a band: each band is filtered with
// the real neighbouring rows as overlap (the bilateral filter's radius, twice
// the guided filter's), and only its own rows are kept, so the result equals
// the filter run on the whole image. `band_rows` 0 chooses the band's height
// from the image's width.
cv::Mat banded_bilateral_filter(const cv::Mat& src, int diameter, double sigma_color, double sigma_space,
                                int band_rows = 0);
cv::Mat banded_guided_filter(const cv::Mat& guide, const cv::Mat& src, int radius, double eps, int band_rows = 0);

// The single result file, in the user's private temp folder.
Result<std::filesystem::path> single_result_path();

// The most pixels a photo may have to be smoothed: the smoothing needs about
// 11 bytes per pixel and some 450 MiB for its filters' bands (2.5 GiB at
// the limit), so the limit is checked on the file's header before anything
// is decoded.
inline constexpr std::uint64_t kMaxSmoothPixels = 200'000'000;

// Why a photo was not read. `unreadable`: it is not a photo file the
// smoothing can read (missing, not a regular file, not a JPEG, PNG or WebP,
// broken). Otherwise it was refused before decoding (too large) or the image
// library failed. `text` names the photo by its file name.
struct ReadFault {
  bool unreadable = true;
  std::string text;
};

// Reads `input_path` as an upright 8-bit BGR photo (grey, 16-bit and
// transparent photos converted, its EXIF orientation applied). Only a
// regular file is opened, it is read once, and its size is taken from its
// header and checked against kMaxSmoothPixels before it is decoded.
tl::expected<cv::Mat, ReadFault> read_photo(const std::string& input_path);

// Writes a smoothed image, in the format of the output's extension with the
// encoder's defaults, through an atomic replacement; an absent or empty
// `output_path` writes the single result file. Answers the path written; a
// failed encode or write is the error text.
Result<std::string> write_result(const cv::Mat& image, const std::optional<std::string>& output_path = {});

// read_photo, smooth_image and write_result. Answers the path written, or
// nothing when the input is unreadable (then nothing is written). A photo
// too large, a failed encode or write, and the image library's errors are
// the error text.
Result<std::optional<std::string>> final_master_tone_lock(const std::string& input_path,
                                                          const std::optional<std::string>& output_path = {});

}  // namespace pelnara::engine::looklikefinaltouch3
