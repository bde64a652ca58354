// The image preparation of the QR album upload: upright, at most 1600 x 1600
// pixels, as a JPEG of quality 80.
#pragma once
#include <string>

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

// The bytes to upload for the bytes of an image file, recognised by content
// (JPEG, PNG, WebP, PSD/PSB composite): EXIF orientation applied, fitted
// into 1600 x 1600 with the separable triangle filter, transparency laid
// over white, encoded as JPEG 80. Bytes that cannot be decoded or encoded
// are answered unchanged.
std::string shrink_for_upload(const std::string& bytes);

}  // namespace pelnara::qr_album
