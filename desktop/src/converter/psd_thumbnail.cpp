/*
 * Turns a PSD's composite into a small JPEG data URL. The whole image is decoded to RGBA, after a
 * size check, then scaled down and encoded through an in-memory file whose bytes are read back as
 * base64. A failure at any step returns its error text and no partial preview.
 */
#include "converter/psd_thumbnail.hpp"

#include <sys/mman.h>
#include <unistd.h>
#include <cerrno>
#include <vector>

#include "pelnara/base/base64.hpp"
#include "pelnara/base/file_io.hpp"
#include "pelnara/base/image_decoders.hpp"
#include "pelnara/base/image_encoders.hpp"
#include "pelnara/base/image_resample.hpp"
#include "pelnara/base/psd.hpp"

namespace pelnara::converter {

namespace psd = base::psd;

namespace {

constexpr int kRgba = 4;

// The encoder writes to a descriptor; an anonymous memory file keeps the
// small preview off the disk.
Result<std::string> encode_preview(const base::Image& rgba) {
  const int fd = ::memfd_create("psd-preview", MFD_CLOEXEC);
  if (fd < 0) return fail(base::os_error_text(errno));
  // Closes the descriptor on every return below, the error paths included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  int y = 0;
  const base::RowFeed rows = [&](std::span<std::uint8_t> out) -> Result<void> {
    // `y` counts calls, so the encoder must ask for rows in order, once each. For a 100-pixel-wide
    // preview, row 2 starts at byte 2 * 100 * 4 = 800.
    const std::uint8_t* in = &rgba.pixels[static_cast<std::size_t>(y++) * rgba.width * kRgba];
    // Copies three of every four bytes, dropping alpha without blending. `out` sets the length:
    // 300 bytes mean 100 pixels.
    for (std::size_t x = 0; x * 3 < out.size(); ++x)
      for (int c = 0; c < 3; ++c) out[x * 3 + c] = in[x * kRgba + c];
    return {};
  };
  base::JpegSettings settings;
  settings.quality = kPsdPreviewQuality;
  auto written = base::encode_jpeg(rgba.width, rgba.height, rows, settings, fd);
  if (!written) return fail(written.error());

  // The end offset is the encoded size. pread takes its own offsets, so the file position left at
  // the end does not matter.
  const off_t size = ::lseek(fd, 0, SEEK_END);
  if (size < 0) return fail(base::os_error_text(errno));
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes before the expected end is an error; carrying on would loop forever.
    if (n <= 0) return fail(n < 0 ? base::os_error_text(errno) : "Preview shorter than written");
    done += static_cast<std::size_t>(n);
  }
  return base::base64_encode(bytes);
}

}  // namespace

Result<std::string> psd_thumbnail(const std::string& file_path, std::uint64_t decoded_bytes_limit) {
  auto source = psd::FileSource::open(file_path);
  if (!source) return fail(source.error());
  auto reader = psd::CompositeReader::open(**source);
  if (!reader) return fail(reader.error());
  const auto& info = reader->info();
  // Done before the allocation below, because the dimensions come from the file and set how much
  // memory is taken.
  if (auto size = base::check_decode_size(info.width, info.height, kRgba, decoded_bytes_limit); !size)
    return fail(size.error());

  // Rows as RGBA with the matte removed, so the colour under transparency is
  // the one stored, not the picture over white.
  const std::size_t row = reader->row_bytes(psd::PixelFormat::rgba);
  // The buffer, the row offsets and the view all rely on tightly packed 4-byte pixels, so another
  // row size is refused.
  if (row != static_cast<std::size_t>(info.width) * kRgba) return fail("Failed to create image buffer from PSD pixels");
  std::vector<std::uint8_t> pixels(row * info.height);
  // Rows arrive from top to bottom, and each goes to its own slice at row * y.
  for (std::uint32_t y = 0; y < info.height; ++y) {
    auto read = reader->read_row(std::span(pixels).subspan(row * y, row), psd::PixelFormat::rgba);
    if (!read) return fail(read.error());
  }
  // The view only points into `pixels`, which must stay filled until the resize is done.
  const base::ImageView full{pixels.data(), row, static_cast<int>(info.width), static_cast<int>(info.height), kRgba};
  auto preview = base::resize_triangle(full, kPsdPreviewSide, kPsdPreviewSide);
  if (!preview) return fail(preview.error());
  pixels = {};

  auto encoded = encode_preview(*preview);
  if (!encoded) return fail(encoded.error());
  return "data:image/jpeg;base64," + *encoded;
}

}  // namespace pelnara::converter
