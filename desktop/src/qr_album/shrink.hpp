// The image preparation of the QR album upload: upright, at most 1600 x 1600
// pixels, as a JPEG of quality 80.
#pragma once
#include <string>

#include "pelnara/base/result.hpp"

namespace pelnara::qr_album {

inline constexpr int kUploadSide = 1600;
inline constexpr int kUploadJpegQuality = 80;

// The size an image of width x height is reduced to: unchanged when both
// sides are at most 1600, else scaled by min(1600 / w, 1600 / h) with each
// side rounded half away from zero and at least 1.
struct FittedSize {
  int width;
  int height;
};
FittedSize fit_for_upload(int width, int height);

inline constexpr const char* kNotAnImage = "the file is not an image that can be read";
inline constexpr const char* kNotEncoded = "the image could not be made into a JPEG";

// The bytes to upload for the bytes of an image file, recognised by content
// (JPEG, PNG, WebP, PSD/PSB composite): EXIF orientation applied, fitted
// into 1600 x 1600 with the separable triangle filter, transparency laid
// over white, encoded as JPEG 80. Bytes that cannot be decoded (a truncated
// file, one that is not an image) or encoded fail: sent as they are, they
// would be stored as a JPEG that no viewer shows.
Result<std::string> shrink_for_upload(const std::string& bytes);

}  // namespace pelnara::qr_album
