// JPEG and PNG encoders fed row by row from the PSD reader, so a document is
// never held whole in memory; the encoded file is built in memory.
#pragma once
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "pelnara/base/psd.hpp"
#include "pelnara/base/result.hpp"

namespace pelnara::converter {

class EncodedImage {
 public:
  EncodedImage(unsigned char* data, std::size_t size) : data_(data), size_(size) {}
  std::string_view bytes() const { return {reinterpret_cast<const char*>(data_.get()), size_}; }

 private:
  struct Free {
    void operator()(unsigned char* p) const { std::free(p); }
  };
  std::unique_ptr<unsigned char, Free> data_;
  std::size_t size_;
};

struct JpegSettings {
  int quality = 95;
};

// Baseline JPEG of the composite's RGB, its transparency dropped without
// blending: the colour as stored, which for a document with transparency is
// the picture matted against white (PixelFormat::rgb). The standard tables
// scaled to the quality, standard Huffman tables, no chroma subsampling, a
// JFIF header with 1:1 pixel aspect and no density unit. The error is the
// encoder's or the reader's text.
Result<EncodedImage> encode_jpeg(base::psd::CompositeReader& reader, const JpegSettings& settings);

// 8-bit RGBA PNG (the matte removed, so the true colour with its alpha) with
// the encoder's default compression and filtering.
Result<EncodedImage> encode_png(base::psd::CompositeReader& reader);

}  // namespace pelnara::converter
