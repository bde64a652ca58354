/*
 * Encodes rows pulled one at a time from the caller's RowFeed as JPEG or PNG, and writes the bytes
 * to a file descriptor. Each encoder sets up an Output and a Feed, arms setjmp, configures the
 * library, then loops: fetch a row, hand it over, while callbacks pass compressed bytes to Output.
 * A failed row ends the loop with the feed's own error. A library or write failure copies its text
 * into a fixed buffer and jumps back to the setjmp branch, which frees the library object and
 * returns that text. JPEGs with optimised coding and several threads go to the stripe encoder
 * instead.
 */
#include "pelnara/base/image_encoders.hpp"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <jpeglib.h>
#include <png.h>

#include "jpeg_stripes.hpp"
#include "pelnara/base/file_io.hpp"
#include "pelnara/base/jpeg_errors.hpp"

namespace pelnara::base {

namespace {

constexpr std::size_t kOutputChunk = 1 << 16;
constexpr double kMetresPerInch = 0.0254;

// Both C libraries report errors by longjmp. The encoders keep every object
// with a destructor alive from before setjmp, and the callbacks below finish
// their C++ work (feeding a row, writing a chunk) in helpers that have
// returned before any error is raised, so a longjmp never skips a destructor.
struct Output {
  // The descriptor is borrowed: it is not closed here, and after a failure whatever was already
  // written stays in it.
  int fd;
  std::string error;

  bool write(std::string_view bytes) {
    auto written = write_all(fd, bytes);
    if (!written) error = written.error();
    return written.has_value();
  }
};

// Holds the caller's callback by reference, so it must not outlive the encode call. One row
// buffer, sized by the encoder, is refilled for each row.
struct Feed {
  const RowFeed& rows;
  std::vector<std::uint8_t> row;
  std::string error;

  bool next() {
    auto read = rows(row);
    if (!read) error = read.error();
    return read.has_value();
  }
};

struct JpegDestination {
  // Must stay the first member: libjpeg only keeps a pointer to the manager, and the callbacks
  // cast it back to the whole struct.
  jpeg_destination_mgr manager;
  Output* output;
  JOCTET buffer[kOutputChunk];
};

void jpeg_destination_start(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<JpegDestination*>(cinfo->dest);
  dest->manager.next_output_byte = dest->buffer;
  dest->manager.free_in_buffer = kOutputChunk;
}

bool jpeg_flush(JpegDestination* dest, std::size_t length) {
  return dest->output->write({reinterpret_cast<const char*>(dest->buffer), length});
}

// The error text is the write's; ERREXIT with a code of our own would lose it.
[[noreturn]] void jpeg_write_failed(j_compress_ptr cinfo) {
  auto* error = reinterpret_cast<JpegError*>(cinfo->err);
  auto* dest = reinterpret_cast<JpegDestination*>(cinfo->dest);
  std::snprintf(error->message, sizeof error->message, "%s", dest->output->error.c_str());
  std::longjmp(error->jump, 1);
}

boolean jpeg_destination_empty(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<JpegDestination*>(cinfo->dest);
  // libjpeg calls this with the buffer full and does not keep free_in_buffer up to date for it, so
  // the whole chunk is written whatever that field says.
  if (!jpeg_flush(dest, kOutputChunk)) jpeg_write_failed(cinfo);
  jpeg_destination_start(cinfo);
  return TRUE;
}

void jpeg_destination_end(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<JpegDestination*>(cinfo->dest);
  // The last chunk is usually partial: with 65000 of 65536 bytes still free, 536 are written.
  if (!jpeg_flush(dest, kOutputChunk - dest->manager.free_in_buffer)) jpeg_write_failed(cinfo);
}

// Serves libpng both as error pointer and as I/O pointer, so a failed write and a library error
// leave their text in the same place.
struct PngState {
  Output* output;
  char message[256] = {};
};

void png_fail(png_structp png, png_const_charp text) {
  auto* state = static_cast<PngState*>(png_get_error_ptr(png));
  std::snprintf(state->message, sizeof state->message, "%s", text);
  // libpng requires its error handler not to return.
  png_longjmp(png, 1);
}
void png_quiet(png_structp, png_const_charp) {}

void png_write_bytes(png_structp png, png_bytep bytes, png_size_t length) {
  auto* state = static_cast<PngState*>(png_get_io_ptr(png));
  if (!state->output->write({reinterpret_cast<const char*>(bytes), length})) {
    std::snprintf(state->message, sizeof state->message, "%s", state->output->error.c_str());
    png_longjmp(png, 1);
  }
}
void png_no_flush(png_structp) {}

int png_color_type(PngLayout layout) {
  switch (layout) {
    case PngLayout::grey: return PNG_COLOR_TYPE_GRAY;
    case PngLayout::grey_alpha: return PNG_COLOR_TYPE_GRAY_ALPHA;
    case PngLayout::rgb: return PNG_COLOR_TYPE_RGB;
    case PngLayout::rgba: return PNG_COLOR_TYPE_RGB_ALPHA;
    case PngLayout::palette: return PNG_COLOR_TYPE_PALETTE;
  }
  // Reached only by a value outside the enum. This fallback and the one in png_samples must agree,
  // because libpng reads as many bytes per row as the colour type implies.
  return PNG_COLOR_TYPE_RGB_ALPHA;
}

unsigned png_samples(PngLayout layout) {
  switch (layout) {
    case PngLayout::grey:
    case PngLayout::palette: return 1;
    case PngLayout::grey_alpha: return 2;
    case PngLayout::rgb: return 3;
    case PngLayout::rgba: return 4;
  }
  return 4;
}

}  // namespace

std::size_t png_row_bytes(std::uint32_t width, PngLayout layout) {
  // Widened before multiplying, so a large width does not wrap at 32 bits where size_t is wider. A
  // width of 100 in rgb gives 300 bytes.
  return static_cast<std::size_t>(width) * png_samples(layout);
}

Result<void> encode_jpeg(std::uint32_t width, std::uint32_t height, const RowFeed& rgb_rows,
                         const JpegSettings& settings, int fd) {
  if (settings.optimize_coding && settings.threads > 1)
    return detail::encode_jpeg_stripes(width, height, rgb_rows, settings, fd);
  Output output{fd, {}};
  Feed feed{rgb_rows, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * 3), {}};
  auto destination = std::make_unique<JpegDestination>();
  destination->manager.init_destination = jpeg_destination_start;
  destination->manager.empty_output_buffer = jpeg_destination_empty;
  destination->manager.term_destination = jpeg_destination_end;
  destination->output = &output;
  // Zeroed, so the destroy in the setjmp branch is harmless even if creation fails.
  jpeg_compress_struct cinfo{};
  JpegError error{};
  install_jpeg_errors(*reinterpret_cast<jpeg_common_struct*>(&cinfo), error);
  if (setjmp(error.jump)) {
    jpeg_destroy_compress(&cinfo);
    return fail(error.message);
  }
  jpeg_create_compress(&cinfo);
  cinfo.dest = &destination->manager;
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  // Needs in_color_space already set, and overwrites the sampling, quality and coding fields, so
  // the settings below have to follow it.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, settings.quality, TRUE);  // TRUE: baseline-compatible tables
  // Keeps chroma at full resolution; the RGB defaults would halve it in both directions.
  for (int c = 0; c < 3; ++c) cinfo.comp_info[c].h_samp_factor = cinfo.comp_info[c].v_samp_factor = 1;
  cinfo.optimize_coding = settings.optimize_coding ? TRUE : FALSE;
  cinfo.dct_method = JDCT_ISLOW;
  cinfo.write_JFIF_header = TRUE;
  if (settings.density) {
    cinfo.density_unit = 1;  // dots per inch
    // Adding 0.5 makes the cast round to nearest, and the clamp keeps the result in the 16-bit
    // field and above zero: 300.6 becomes 301, and 0.2 becomes 1.
    cinfo.X_density = static_cast<UINT16>(std::clamp(settings.density->horizontal_dpi + 0.5, 1.0, 65535.0));
    cinfo.Y_density = static_cast<UINT16>(std::clamp(settings.density->vertical_dpi + 0.5, 1.0, 65535.0));
  } else {
    // Unit 0 gives only an aspect ratio, here square pixels, and claims no resolution.
    cinfo.density_unit = 0;
    cinfo.X_density = 1;
    cinfo.Y_density = 1;
  }
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    if (!feed.next()) {
      // A feed error returns normally instead of jumping, so this path has to free the encoder
      // itself.
      jpeg_destroy_compress(&cinfo);
      return fail(std::move(feed.error));
    }
    JSAMPROW row = feed.row.data();
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  // With optimised coding the compressed data is produced only here, and the last chunk is flushed
  // here too, so write errors can still jump from this call.
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return {};
}

Result<void> encode_png(std::uint32_t width, std::uint32_t height, const RowFeed& rows, const PngSettings& settings,
                        int fd) {
  if (settings.layout == PngLayout::palette && (settings.palette.empty() || settings.palette.size() % 3 != 0 ||
                                                settings.palette.size() > 3 * PNG_MAX_PALETTE_LENGTH))
    return fail("A palette PNG needs 1 to 256 RGB entries");
  Output output{fd, {}};
  Feed feed{rows, std::vector<std::uint8_t>(png_row_bytes(width, settings.layout)), {}};
  std::vector<png_color> palette;
  // The bound keeps a trailing partial entry from being read when another layout carries a palette
  // that was not checked above.
  for (std::size_t i = 0; i + 2 < settings.palette.size(); i += 3)
    palette.push_back({settings.palette[i], settings.palette[i + 1], settings.palette[i + 2]});
  std::vector<png_byte> palette_alpha;
  if (settings.layout == PngLayout::palette && settings.transparent_index &&
      *settings.transparent_index < palette.size()) {
    // tRNS lists alpha from entry 0 and leaves later entries opaque, so the list can stop at the
    // transparent one: index 3 gives 255, 255, 255, 0. An index beyond the palette is ignored.
    palette_alpha.assign(*settings.transparent_index + 1, 255);
    palette_alpha.back() = 0;
  }
  PngState state{&output};
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &state, png_fail, png_quiet);
  if (!png) return fail("Could not start the PNG encoder");
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return fail("Could not start the PNG encoder");
  }
  // Both pointers are set before this point and not changed until cleanup, so they still hold
  // their values after a jump.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return fail(state.message);
  }
  png_set_write_fn(png, &state, png_write_bytes, png_no_flush);
  // A negative level leaves the library's default in place.
  if (settings.compression_level >= 0) png_set_compression_level(png, settings.compression_level);
  png_set_IHDR(png, info, width, height, 8, png_color_type(settings.layout), PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (settings.layout == PngLayout::palette) {
    png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
    if (!palette_alpha.empty())
      png_set_tRNS(png, info, palette_alpha.data(), static_cast<int>(palette_alpha.size()), nullptr);
  }
  if (settings.density) {
    // Converts dots per inch to rounded dots per metre: 72 / 0.0254 is 2834.6, stored as 2835.
    auto per_metre = [](double dpi) { return static_cast<png_uint_32>(dpi / kMetresPerInch + 0.5); };
    png_set_pHYs(png, info, per_metre(settings.density->horizontal_dpi), per_metre(settings.density->vertical_dpi),
                 PNG_RESOLUTION_METER);
  }
  png_write_info(png, info);
  for (std::uint32_t y = 0; y < height; ++y) {
    if (!feed.next()) {
      png_destroy_write_struct(&png, &info);
      return fail(std::move(feed.error));
    }
    png_write_row(png, feed.row.data());
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return {};
}

}  // namespace pelnara::base
