// Photo thumbnails of a folder: lossless WebP files of at most 220 pixels in
// its .thumbs folder, made once when missing, at most 12 photos at a time.
#pragma once
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <opencv2/core/mat.hpp>

#include "pelnara/base/result.hpp"

namespace pelnara::lib {

inline constexpr int kThumbnailSide = 220;
inline constexpr unsigned kThumbnailsInFlight = 12;
// Largest decoded pixel buffer at the photo's full size; checked from the
// header, before anything is decoded.
inline constexpr std::size_t kDecodedBytesLimit = 536870912;

// jpg, jpeg, png or webp after full Unicode lower-casing of the extension.
bool is_listed_image_name(std::string_view name);

struct PixelSize {
  int width = 0;
  int height = 0;
  bool operator==(const PixelSize&) const = default;
};

// The thumbnail's size for an upright photo of w x h: unchanged when both
// sides are at most 220, else the single-precision box fit, then the aspect
// fit in double precision, rounded, at least 1.
PixelSize thumbnail_size(int width, int height);

// How a JPEG is decoded: at the smallest DCT scale that keeps the thumbnail
// within 2 levels of the full decode, or always at full size.
enum class JpegDecoding { reduced_scale, full_size };

// The photo decoded by its extension's decoder, turned upright by its EXIF
// orientation and reduced by area averaging: 8-bit grey, grey with alpha,
// RGB or RGBA (channels in that order). The error names the fault.
Result<cv::Mat> thumbnail_image(const std::string& photo_path, JpegDecoding decoding = JpegDecoding::reduced_scale);

// A PNG held in memory, decoded as thumbnail_image decodes a PNG file.
Result<cv::Mat> decode_png_bytes(std::string_view bytes);

// libwebp's lossless effort: method 0..6 and quality 0..100, higher is
// smaller and slower.
struct WebpEffort {
  int method = 4;
  float quality = 70;
};
// The effort for a whole photo encoded while the user waits.
inline constexpr WebpEffort kFastWebp{0, 0};

// Lossless WebP of an 8-bit image of 1 to 4 channels as above (grey is
// stored as RGB, which is all WebP holds).
Result<std::string> encode_lossless_webp(const cv::Mat& image, WebpEffort effort = {});

// Writes the photo's thumbnail through a temporary file, so a reader never
// sees a partial one, and never over an existing file. Answers nothing; a
// thumbnail that could not be made writes one console line with the photo
// and the reason.
void make_thumbnail(const std::string& photo_path, const std::string& thumbnail_path);

using ThumbnailMaker = std::function<void(const std::string& photo_path, const std::string& thumbnail_path)>;
// Runs a photo's task elsewhere (the shell's pool for blocking work).
using TaskSpawner = std::function<void(std::function<void()>)>;

// The photos directly in the folder in natural name order, each as
// {original, thumb}, making the missing thumbnails on the way. Fails only
// when .thumbs cannot be created; when something other than a folder has
// that name, the photos are listed without making thumbnails and a console
// line says so.
Result<nlohmann::json> get_thumbnails(const std::string& folder_path, const TaskSpawner& spawn,
                                      const ThumbnailMaker& make = make_thumbnail);

}  // namespace pelnara::lib
