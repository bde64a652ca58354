/*
 * Reads JPEG and PNG headers and decodes whole images into rows that the caller allocates. Each
 * public function builds a decoder on its stack, steps it through header, setup and rows in that
 * order, and turns a false step into an error carrying the library's message. Library faults come
 * back by longjmp to a setjmp in the step that is running, and the decoder's destructor then frees
 * the library state. Caller callbacks run between steps, so an exception from one unwinds only C++
 * frames.
 */
#include "pelnara/base/image_decoders.hpp"

#include <csetjmp>
#include <vector>

#include <jpeglib.h>
#include <png.h>

#include "pelnara/base/jpeg_errors.hpp"

namespace pelnara::base {

namespace {

// libjpeg requires that error_exit never returns. The cast holds only while the manager is the
// first member of JpegError. The text is formatted before the jump, while the fault's details are
// still in info.
[[noreturn]] void jpeg_fail(j_common_ptr info) {
  auto* error = reinterpret_cast<JpegError*>(info->err);
  info->err->format_message(info, error->message);
  std::longjmp(error->jump, 1);
}

// Drops libjpeg's warnings and traces, so damaged data that libjpeg can patch over neither prints
// anything nor stops the decoding.
void jpeg_ignore(j_common_ptr, int) {}

}  // namespace

// Must run before the libjpeg object is created, because creation itself can already report a
// fault.
void install_jpeg_errors(jpeg_common_struct& info, JpegError& error) {
  info.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = jpeg_fail;
  error.manager.emit_message = jpeg_ignore;
  error.message[0] = '\0';
}

namespace {

// The libjpeg and libpng calls live in plain functions without C++ objects,
// so the jump back from a fault skips no destructor; the callers' callbacks
// run between them.
struct JpegDecoder {
  jpeg_decompress_struct info{};
  JpegError error{};
  bool created = false;

  ~JpegDecoder() {
    if (created) jpeg_destroy_decompress(&info);
  }

  bool read_header(std::FILE* file) {
    install_jpeg_errors(*reinterpret_cast<jpeg_common_struct*>(&info), error);
    // Each step sets its own jump point: one set in an earlier step is dead once that function has
    // returned.
    if (setjmp(error.jump)) return false;
    jpeg_create_decompress(&info);
    created = true;
    jpeg_stdio_src(&info, file);
    jpeg_read_header(&info, TRUE);
    return true;
  }

  bool start(unsigned scale_num) {
    if (setjmp(error.jump)) return false;
    // The output is scale_num eighths of the image, rounded up: 1001 pixels at 4 give 501.
    info.scale_num = scale_num;
    info.scale_denom = 8;
    jpeg_start_decompress(&info);
    return true;
  }

  bool read_rows(std::uint8_t* pixels, std::size_t stride) {
    if (setjmp(error.jump)) return false;
    // libjpeg advances output_scanline itself, and jpeg_finish_decompress may be called only after
    // the last row has been read.
    while (info.output_scanline < info.output_height) {
      JSAMPROW row = pixels + stride * info.output_scanline;
      jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    return true;
  }
};

struct PngDecoder {
  png_structp png = nullptr;
  png_infop info = nullptr;
  // The fallback text for failures that never reach on_error, such as a null info struct.
  std::string message = "PNG decoding failed";

  ~PngDecoder() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }

  // Must not return to libpng. The text is copied into the decoder before the jump.
  static void on_error(png_structp png, png_const_charp text) {
    static_cast<PngDecoder*>(png_get_error_ptr(png))->message = text;
    png_longjmp(png, 1);
  }
  static void on_warning(png_structp, png_const_charp) {}

  bool read_info(std::FILE* file) {
    // libpng keeps this pointer for on_error, so the decoder must not move during its life.
    png = png_create_read_struct(PNG_LIBPNG_VER_STRING, this, on_error, on_warning);
    if (!png) return false;
    info = png_create_info_struct(png);
    if (!info) return false;
    if (setjmp(png_jmpbuf(png))) return false;
    png_init_io(png, file);
    // The caller's limit on the pixel buffer applies instead of libpng's.
    png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
    png_read_info(png, info);
    return true;
  }

  bool set_transforms(int color, int depth, bool transparency_as_alpha) {
    if (setjmp(png_jmpbuf(png))) return false;
    if (transparency_as_alpha) {
      // Expands palettes, grey below 8 bits and tRNS transparency in one go. In the other branch a
      // tRNS colour of a grey or RGB image adds no alpha channel.
      png_set_expand(png);
    } else {
      // A palette's transparency still becomes alpha: libpng expands it with
      // the palette.
      if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
      if (color == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
    }
    if (depth == 16) png_set_scale_16(png);
    png_set_interlace_handling(png);
    // Makes libpng's info describe the transformed rows; the channel count and row size read in
    // decode_png depend on it.
    png_read_update_info(png, info);
    return true;
  }

  bool read_rows(png_bytepp rows) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_read_image(png, rows);
    // Reads on to the end of the file's chunks, so a fault after the last row still fails the
    // decoding.
    png_read_end(png, nullptr);
    return true;
  }
};

}  // namespace

Result<> check_decode_size(std::uint64_t width, std::uint64_t height, std::uint64_t bytes_per_pixel,
                           std::uint64_t limit) {
  // Compares pixels with the divided limit: 100 bytes at 3 a pixel allow 33 pixels, so 8 x 4
  // passes and 17 x 2 does not. A zero side is refused too.
  if (width > 0 && height > 0 && bytes_per_pixel > 0 && width * height <= limit / bytes_per_pixel) return {};
  return fail("image of " + std::to_string(width) + " x " + std::to_string(height) + " exceeds the decoding limit");
}

namespace {

// The header of a read JPEG, its output colour chosen.
JpegHeader jpeg_header_of(jpeg_decompress_struct& info) {
  const bool cmyk = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
  const bool grey = info.jpeg_color_space == JCS_GRAYSCALE;
  // Takes effect only if set after the header is read and before decoding starts. YCCK comes out
  // as CMYK with 4 channels, since libjpeg has no conversion from either to RGB.
  info.out_color_space = cmyk ? JCS_CMYK : grey ? JCS_GRAYSCALE : JCS_RGB;
  return JpegHeader{info.image_width, info.image_height,
                    cmyk   ? JpegColour::cmyk
                    : grey ? JpegColour::grey
                           : JpegColour::rgb,
                    cmyk   ? 4
                    : grey ? 1
                           : 3};
}

// Call it before set_transforms, which rewrites the info: the header is meant to describe the
// file's own format.
PngHeader png_header_of(const PngDecoder& decoder) {
  const int color_type = png_get_color_type(decoder.png, decoder.info);
  return PngHeader{
      png_get_image_width(decoder.png, decoder.info), png_get_image_height(decoder.png, decoder.info), color_type,
      png_get_bit_depth(decoder.png, decoder.info),
      (color_type & PNG_COLOR_MASK_ALPHA) != 0 || png_get_valid(decoder.png, decoder.info, PNG_INFO_tRNS) != 0};
}

}  // namespace

// Reads from the current file position and moves it, so the same file must be rewound before
// decode_jpeg, which reads the header again.
Result<JpegHeader> read_jpeg_header(std::FILE* file) {
  JpegDecoder decoder;
  if (!decoder.read_header(file)) return fail(decoder.error.message);
  return jpeg_header_of(decoder.info);
}

Result<PngHeader> read_png_header(std::FILE* file) {
  PngDecoder decoder;
  if (!decoder.read_info(file)) return fail(decoder.message);
  return png_header_of(decoder);
}

Result<JpegDecodeResult> decode_jpeg(std::FILE* file, const JpegDecoding& decoding, const RowsAllocator& allocate) {
  JpegDecoder decoder;
  if (!decoder.read_header(file)) return fail(decoder.error.message);
  auto& info = decoder.info;
  const JpegHeader header = jpeg_header_of(info);
  // Checks the full size even if a smaller scale is chosen below; a scale of at most 8 eighths
  // cannot exceed it.
  if (auto size = check_decode_size(header.width, header.height, header.channels, decoding.decoded_bytes_limit); !size)
    return fail(size.error());
  // Without a callback, 8 eighths means full size.
  const unsigned scale = decoding.scale_of ? decoding.scale_of(header.width, header.height) : 8;
  if (scale < 1 || scale > 8) return fail("JPEG scale out of range");
  if (!decoder.start(scale)) return fail(decoder.error.message);
  const int width = static_cast<int>(info.output_width);
  const int height = static_cast<int>(info.output_height);
  const RowsBuffer rows = allocate(width, height, header.channels);
  if (!decoder.read_rows(rows.data, rows.stride)) return fail(decoder.error.message);
  return JpegDecodeResult{header, width, height, info.saw_Adobe_marker != 0};
}

Result<PngDecodeResult> decode_png(std::FILE* file, const PngDecoding& decoding, const RowsAllocator& allocate) {
  PngDecoder decoder;
  if (!decoder.read_info(file)) return fail(decoder.message);
  const PngHeader header = png_header_of(decoder);
  if (decoding.accept) {
    // The caller can refuse the header here, before any pixel memory is allocated.
    auto accepted = decoding.accept(header);
    if (!accepted) return fail(accepted.error());
  }
  if (!decoder.set_transforms(header.color_type, header.bit_depth, decoding.transparency_as_alpha))
    return fail(decoder.message);
  // Counted after the transforms: a palette image gives 3, or 4 with transparency.
  const int channels = png_get_channels(decoder.png, decoder.info);
  const int width = static_cast<int>(header.width);
  const int height = static_cast<int>(header.height);
  const RowsBuffer buffer = allocate(width, height, channels);
  // The stride must match exactly, so padded rows are refused: 5 RGB pixels need 15 bytes, not 16.
  if (png_get_rowbytes(decoder.png, decoder.info) != buffer.stride) return fail("unexpected PNG row layout");
  // libpng needs all rows at once, because an interlaced image visits them in several passes.
  std::vector<png_bytep> rows(header.height);
  for (png_uint_32 y = 0; y < header.height; ++y) rows[y] = buffer.data + buffer.stride * y;
  if (!decoder.read_rows(rows.data())) return fail(decoder.message);
  return PngDecodeResult{header, channels};
}

}  // namespace pelnara::base
