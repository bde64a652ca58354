// Reader of the composite (merged) image that PSD and PSB files store after
// their layers. Layers are never rendered. Every length and run is checked
// against the file before anything is read or allocated, so a damaged or
// hostile file ends in an error text, never in a crash.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pelnara/base/result.hpp"

namespace pelnara::base::psd {

// The colour modes the reader decodes (values as stored in the header).
enum class ColorMode : std::uint16_t {
  bitmap = 0,
  grayscale = 1,
  indexed = 2,
  rgb = 3,
  cmyk = 4,
  multichannel = 7,  // shown as its first three channels as RGB, or its first as grey
  duotone = 8,       // shown as its grey; the inks are not applied
  lab = 9,           // D50, shown in sRGB
};

// Layout of the rows the reader hands out; every sample is 8 bits. Samples
// of 16-bit documents are scaled; 32-bit documents hold linear light and are
// clamped to 0..1 and given the sRGB transfer, so they show as the same
// document saved at 16 bits.
//
// When the document has transparency, the stored colour is the picture
// matted against white. native and rgba remove that matte (the colour where
// alpha is 0 stays as stored); rgb keeps it, so it is the picture as it lies
// over white.
enum class PixelFormat {
  // The document's own colour channels (grey, palette index, RGB, CMYK as
  // ink amounts where 255 is full ink, Lab as L 0..255 and a, b offset by
  // 128), then alpha when the composite has it. Bitmap documents come out as
  // grey 0 or 255.
  native,
  // Grey copied into three channels, palette entries looked up, CMYK turned
  // into RGB by the ink amounts alone, Lab into sRGB; no alpha.
  rgb,
  // As rgb with the matte removed, plus alpha (255 where the composite has no
  // transparency; 0 for the palette's transparent entry).
  rgba,
};

struct Resolution {
  double horizontal_dpi = 0;
  double vertical_dpi = 0;
};

struct DocumentInfo {
  bool large_document = false;  // PSB (version 2)
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint16_t depth = 0;     // bits per sample: 1, 8, 16 or 32 (float)
  ColorMode mode = ColorMode::rgb;
  std::uint16_t channels = 0;  // every channel stored in the file
  // Signed as stored; 0 without layers.
  std::int32_t layer_count = 0;
  // The composite has transparency: the layer count is negative, the layer
  // section holds "Mtrn", "Mt16" or "Mt32", or a document without layers has
  // an extra channel that the alpha identifiers (resource 1053) do not all
  // call saved selections.
  bool has_alpha = false;
  std::uint16_t alpha_channel = 0;  // the stored channel holding it, when has_alpha
  bool rle = false;  // PackBits image data (else raw)
  std::optional<Resolution> resolution;
  std::vector<std::uint8_t> palette;  // indexed: 256 RGB triples
  std::optional<std::uint16_t> transparent_index;  // indexed only

  unsigned color_channels() const;
  // Samples per pixel of a row in the given format.
  unsigned samples_per_pixel(PixelFormat format) const;
};

// Random-access bytes the reader pulls from. The reader never asks for a
// range beyond size().
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::uint64_t size() const = 0;
  // Fills out from offset; the error text is an I/O error text.
  virtual Result<void> read(std::uint64_t offset, std::span<std::uint8_t> out) = 0;
};

class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::uint64_t size() const override { return bytes_.size(); }
  Result<void> read(std::uint64_t offset, std::span<std::uint8_t> out) override;

 private:
  std::span<const std::uint8_t> bytes_;
};

// Reads a file through pread, so a large document is never held whole in
// memory. Errors are "<message> (os error N)".
class FileSource final : public ByteSource {
 public:
  static Result<std::unique_ptr<FileSource>> open(const std::filesystem::path& path);
  ~FileSource() override;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  std::uint64_t size() const override { return size_; }
  Result<void> read(std::uint64_t offset, std::span<std::uint8_t> out) override;

 private:
  FileSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  int fd_;
  std::uint64_t size_;
};

// Streams the composite row by row from the top. The source must outlive
// the reader.
class CompositeReader {
 public:
  // Parses and checks the whole structure (header, colour-mode data,
  // resources, layer section, image data layout and every RLE row length).
  static Result<CompositeReader> open(ByteSource& source);

  CompositeReader(CompositeReader&&) noexcept;
  CompositeReader& operator=(CompositeReader&&) noexcept;
  ~CompositeReader();

  const DocumentInfo& info() const;
  std::size_t row_bytes(PixelFormat format) const;
  std::uint32_t rows_read() const;

  // Decodes the next row into out (row_bytes(format) bytes). Fails on damaged
  // row data, on a read failure, or when every row has been read.
  Result<void> read_row(std::span<std::uint8_t> out, PixelFormat format);

 private:
  struct State;
  explicit CompositeReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

struct Composite {
  DocumentInfo info;
  unsigned samples_per_pixel = 0;
  std::vector<std::uint8_t> pixels;  // rows from the top, no padding
};

// The whole composite at once, for callers that want a buffer.
Result<Composite> decode_composite(ByteSource& source, PixelFormat format);

}  // namespace pelnara::base::psd
