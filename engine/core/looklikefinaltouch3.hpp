// The Engine's skin smoothing: the lightness of skin is lifted first, then
// skin areas are smoothed with an edge-preserving filter while edges, fine
// texture such as hair and dark parts stay sharp, and the result is blended
// back over the lifted photo. One photo file in, one result file out; no
// state between calls, so calls may run on several threads at once.
#pragma once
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
cv::Mat smooth_image(const cv::Mat& img);

// The single result file, in the user's private temp folder.
Result<std::filesystem::path> single_result_path();

// Reads `input_path` as an upright 8-bit BGR photo (grey, 16-bit and
// transparent photos converted, its EXIF orientation applied), smooths it
// and writes the result, in the format of the output's extension with the
// encoder's defaults, through an atomic replacement. An absent or empty
// `output_path` writes the single result file. Answers the path written, or
// nothing when the input cannot be read as an image (then nothing is
// written). A failed encode or write, and the image library's errors, are
// the error text.
Result<std::optional<std::string>> final_master_tone_lock(const std::string& input_path,
                                                          const std::optional<std::string>& output_path = {});

}  // namespace pelnara::engine::looklikefinaltouch3
