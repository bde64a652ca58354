/*
 * Encodes a PSD composite to JPEG or PNG in memory. Each encoder pulls one row at a time through
 * RowFeed, passes it to the C library and collects the output in a malloc-family buffer that
 * EncodedImage then owns. Library errors jump back to the setjmp in the encoder, which returns the
 * saved message as a failure; reader errors return by the normal path.
 */
#include "converter/image_encoders.hpp"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

#include <jpeglib.h>
#include <png.h>

#include "pelnara/base/result.hpp"

namespace pelnara::converter {

namespace psd = base::psd;

namespace {

// Both C libraries report errors by longjmp. The functions below keep every
// object with a destructor alive from before setjmp, and pull rows through
// next_row() so that no such object is live inside an encoder call.
struct RowFeed {
  psd::CompositeReader& reader;
  psd::PixelFormat format;
  std::vector<std::uint8_t> row;
  std::string error;

  // Each call takes the reader's next row, so rows cannot be repeated or skipped. The error is
  // moved out to `error` because `read` is gone once this returns.
  bool next_row() {
    auto read = reader.read_row(row, format);
    if (read) return true;
    error = read.error();
    return false;
  }
};

struct JpegError {
  // Must stay the first member: jpeg_fail casts the library's pointer to it back to the whole
  // JpegError.
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// Replaces the library's default handler, which would end the process. The text is formatted
// before the jump, while cinfo is still intact.
[[noreturn]] void jpeg_fail(j_common_ptr cinfo) {
  auto* error = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, error->message);
  std::longjmp(error->jump, 1);
}
void jpeg_quiet(j_common_ptr) {}

struct PngSink {
  unsigned char* data = nullptr;
  std::size_t size = 0;
  std::size_t capacity = 0;
  char message[256] = {};
};

// libpng requires that an error handler does not return, hence the jump. A longer text is cut to
// 255 characters.
void png_fail(png_structp png, png_const_charp text) {
  auto* sink = static_cast<PngSink*>(png_get_error_ptr(png));
  std::snprintf(sink->message, sizeof sink->message, "%s", text);
  png_longjmp(png, 1);
}
void png_quiet(png_structp, png_const_charp) {}

void png_append(png_structp png, png_bytep bytes, png_size_t length) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  // `size` never exceeds `capacity`, so the subtraction cannot wrap. A first write of 8 bytes
  // reserves max(0, 65544) bytes; later growth at least doubles the block, which keeps copying
  // rare.
  if (length > sink->capacity - sink->size) {
    std::size_t capacity = std::max(sink->capacity * 2, sink->size + length + 65536);
    auto* grown = static_cast<unsigned char*>(std::realloc(sink->data, capacity));
    // After a failed realloc the old block is still in sink->data, where the encoder's error
    // branch frees it.
    if (!grown) png_error(png, "Out of memory while encoding PNG");
    sink->data = grown;
    sink->capacity = capacity;
  }
  std::memcpy(sink->data + sink->size, bytes, length);
  sink->size += length;
}
// Passed instead of null, which would select libpng's stdio flush and treat the sink as a FILE.
void png_no_flush(png_structp) {}

}  // namespace

Result<EncodedImage> encode_jpeg(psd::CompositeReader& reader, const JpegSettings& settings) {
  const auto& info = reader.info();
  RowFeed feed{reader, psd::PixelFormat::rgb, std::vector<std::uint8_t>(reader.row_bytes(psd::PixelFormat::rgb)), {}};
  jpeg_compress_struct cinfo{};
  JpegError error{};
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  cinfo.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = jpeg_fail;
  error.manager.output_message = jpeg_quiet;
  // Set before jpeg_create_compress, because creation itself can report an error and would
  // otherwise jump to an unset target.
  if (setjmp(error.jump)) {
    jpeg_destroy_compress(&cinfo);
    std::free(buffer);
    return fail(error.message);
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = info.width;
  cinfo.image_height = info.height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  // Needs in_color_space set already, and overwrites the other parameters, so the settings below
  // must follow it.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, settings.quality, TRUE);  // TRUE: baseline-compatible tables
  // The defaults halve the chroma resolution in both directions; factors of 1 keep it full.
  for (int c = 0; c < 3; ++c) cinfo.comp_info[c].h_samp_factor = cinfo.comp_info[c].v_samp_factor = 1;
  cinfo.optimize_coding = FALSE;
  cinfo.dct_method = JDCT_ISLOW;
  cinfo.write_JFIF_header = TRUE;
  cinfo.density_unit = 0;
  cinfo.X_density = 1;
  cinfo.Y_density = 1;
  jpeg_start_compress(&cinfo, TRUE);
  // jpeg_write_scanlines advances next_scanline, which ends the loop after exactly image_height
  // rows.
  while (cinfo.next_scanline < cinfo.image_height) {
    if (!feed.next_row()) {
      jpeg_destroy_compress(&cinfo);
      std::free(buffer);
      return fail(std::move(feed.error));
    }
    JSAMPROW row = feed.row.data();
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  // Writes out what is still pending and sets the final `buffer` and `size`, so the result can be
  // built only after it.
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return EncodedImage(buffer, size);
}

Result<EncodedImage> encode_png(psd::CompositeReader& reader) {
  const auto& info = reader.info();
  RowFeed feed{reader, psd::PixelFormat::rgba, std::vector<std::uint8_t>(reader.row_bytes(psd::PixelFormat::rgba)), {}};
  PngSink sink;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, png_fail, png_quiet);
  if (!png) return fail("Could not start the PNG encoder");
  png_infop png_info = png_create_info_struct(png);
  if (!png_info) {
    png_destroy_write_struct(&png, nullptr);
    return fail("Could not start the PNG encoder");
  }
  // From here on a libpng error lands in this branch; the structs must exist first, as the jump
  // buffer lives inside `png`.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &png_info);
    std::free(sink.data);
    return fail(sink.message);
  }
  png_set_write_fn(png, &sink, png_append, png_no_flush);
  // Eight bits in four channels matches the 4-byte pixels of the rgba rows in the feed.
  png_set_IHDR(png, png_info, info.width, info.height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, png_info);
  for (std::uint32_t y = 0; y < info.height; ++y) {
    if (!feed.next_row()) {
      png_destroy_write_struct(&png, &png_info);
      std::free(sink.data);
      return fail(std::move(feed.error));
    }
    png_write_row(png, feed.row.data());
  }
  png_write_end(png, png_info);
  png_destroy_write_struct(&png, &png_info);
  return EncodedImage(sink.data, sink.size);
}

}  // namespace pelnara::converter
