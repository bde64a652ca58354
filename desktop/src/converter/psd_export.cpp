/*
 * Exports a PSD's composite under a name derived from the source file. The path and format are
 * checked first, then the PSD is opened, and only then is the output touched. The encoder pulls
 * rows from the reader while writing to the descriptor that replace_user_file_with supplies, so
 * reading, encoding and writing advance together.
 */
#include "converter/psd_export.hpp"

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "pelnara/base/file_io.hpp"
#include "pelnara/base/image_encoders.hpp"
#include "pelnara/base/result.hpp"
#include "pelnara/base/text.hpp"

namespace pelnara::converter {

namespace psd = base::psd;

namespace {

// The format becomes part of the output path. Refusing separators and dots keeps the file in the
// chosen folder: "../x" fails, as does an empty format.
bool is_plain_extension(std::string_view format) {
  if (format.empty()) return false;
  for (char c : format)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::string export_file_name(std::string_view file_path, std::string_view format_lower) {
  auto slash = file_path.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? file_path : file_path.substr(slash + 1);
  auto dot = name.rfind('.');
  // Only the last extension goes: "art/Cover.v2.psd" with "jpg" gives "Cover.v2.jpg". A leading
  // dot is not an extension, so ".psd" with "png" gives ".psd.png".
  std::string_view stem = dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot);
  std::string out = stem.empty() || !base::utf8_validate(stem) ? std::string("output") : std::string(stem);
  return out + "." + std::string(format_lower);
}

Result<std::string> export_psd_to_image(std::string_view file_path, std::string_view output_dir,
                                        std::string_view output_format) {
  std::string path(file_path);
  struct stat st {};
  // Checked before the format, so a missing file is the error reported when both are wrong.
  if (::stat(path.c_str(), &st) != 0) return fail("PSD file not found");
  if (!is_plain_extension(output_format))
    return fail("Invalid output format: use a file extension of letters and digits");
  const std::string format = ascii_lower(output_format);

  auto source = psd::FileSource::open(path);
  if (!source) return fail(source.error());
  // The reader works on *source, so `source` must be declared first and outlive it.
  auto reader = psd::CompositeReader::open(**source);
  if (!reader) return fail(reader.error());

  std::string output(output_dir);
  // "/out" and "/out/" both lead to "/out/Cover.jpg".
  if (output.empty() || (output.back() != '/' && output.back() != '\\')) output += '/';
  output += export_file_name(file_path, format);

  // PNG: the true colour with its alpha; JPEG: the colour as stored, which
  // for a document with transparency is the picture matted against white.
  const bool png = format == "png";
  const auto rows_format = png ? psd::PixelFormat::rgba : psd::PixelFormat::rgb;
  // Captures by reference and moves the reader on with each call, so it serves one pass from top
  // to bottom within this function.
  const base::RowFeed rows = [&](std::span<std::uint8_t> out) { return reader->read_row(out, rows_format); };
  const auto& info = reader->info();
  auto written = base::replace_user_file_with(output, [&](int fd) {
    return png ? base::encode_png(info.width, info.height, rows, {.layout = base::PngLayout::rgba}, fd)
               : base::encode_jpeg(info.width, info.height, rows, base::JpegSettings{}, fd);
  });
  if (!written) return fail(written.error());
  return output;
}

}  // namespace pelnara::converter
