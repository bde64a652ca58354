/*
 * Converts one PSD to a JPEG or PNG and reports the outcome as a JSON record. The request is
 * checked first; then the document is opened and its size and resolution go into the record. Rows
 * are read from the document through a feed handed to the encoder, which writes into a replacement
 * of the output file. A failed step leaves a kind and a text, from which the record's message is
 * built at the end. The feeds hold the reader by reference, so it has to outlive the encoding.
 */
#include "core/psdConverter.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include <malloc.h>
#include <sched.h>
#include <sys/stat.h>

#include "pelnara/base/file_io.hpp"
#include "pelnara/base/image_encoders.hpp"
#include "pelnara/base/psd.hpp"
#include "pelnara/base/result.hpp"

namespace pelnara::engine::psdConverter {

namespace psd = base::psd;

namespace {

// The quality-100 encode with optimised tables is most of a conversion's
// time; its stripes are coded on up to this many of the cores the process
// may run on (one core: the one-thread encode).
constexpr unsigned kMaxEncodeThreads = 8;

// Counts the cores in the process's affinity mask, not those of the machine: 16 allowed cores give
// 8 threads, 3 give 3. If the mask cannot be read, one thread is used.
unsigned encode_threads() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  const int cores = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 1;
  return std::clamp(static_cast<unsigned>(cores), 1u, kMaxEncodeThreads);
}

constexpr const char* kSupportedFormats = "{'jpg', 'jpeg', 'png'}";

// A failed step: its kind name and text, as the record's message shows them.
struct Failure {
  std::string kind;
  std::string text;
};

std::string trimmed_lower(std::string_view text) {
  auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(" \t\r\n\f\v");
  std::string out(text.substr(first, last - first + 1));
  // tolower is undefined for most negative values, so the byte goes through unsigned char first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view file_name(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The last "." and what follows; none when the only "." starts the name.
std::string extension_lower(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return trimmed_lower(name.substr(dot));
}

// Cuts at the last dot, so "a.b.psd" gives "a.b"; a name whose only dot is its first character is
// kept whole.
std::string stem(std::string_view name) {
  auto dot = name.rfind('.');
  return std::string(dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot));
}

// The first failed check decides the message, so a missing file is reported before a wrong
// extension or format. stat follows symbolic links, so a link to a regular file passes. The format
// must arrive trimmed and in lower case, as convert_psd prepares it.
std::optional<Failure> check_input(const std::string& path, const std::string& shown, const std::string& format) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Failure{"FileNotFoundError", "PSD file not found: " + shown};
  if (!S_ISREG(st.st_mode)) return Failure{"ValueError", "Input path is not a file: " + shown};
  if (extension_lower(file_name(path)) != ".psd") return Failure{"ValueError", "Input is not a PSD file: " + shown};
  if (format != "jpg" && format != "jpeg" && format != "png")
    return Failure{"ValueError",
                   "Unsupported output format: " + format + ". Supported formats: " + std::string(kSupportedFormats)};
  return std::nullopt;
}

std::optional<psd::Resolution> resolution_of(const psd::DocumentInfo& info) {
  // Both values must be above zero, or neither is used: the record's dpi then stays null and the
  // encoders get no density.
  if (!info.resolution || !(info.resolution->horizontal_dpi > 0) || !(info.resolution->vertical_dpi > 0))
    return std::nullopt;
  return info.resolution;
}

// background × (1 − a) + colour × a, per channel, rounded.
void lay_over(std::span<const std::uint8_t> rgba, std::span<std::uint8_t> rgb, Colour background) {
  const unsigned bg[3] = {background.red, background.green, background.blue};
  for (std::size_t px = 0, n = rgb.size() / 3; px < n; ++px) {
    const unsigned a = rgba[px * 4 + 3];
    // Adding 127 before dividing by 255 rounds to the nearest value: background 0, colour 200 and
    // alpha 99 give 19800, which is 77.6 and becomes 78 instead of 77. The sum is at most 255 ×
    // 255 + 127, so the result fits a byte.
    for (int c = 0; c < 3; ++c)
      rgb[px * 3 + c] = static_cast<std::uint8_t>((bg[c] * (255 - a) + rgba[px * 4 + c] * a + 127) / 255);
  }
}

bool is_eight_bit_grey(const psd::DocumentInfo& info) {
  return (info.mode == psd::ColorMode::grayscale || info.mode == psd::ColorMode::duotone) && info.depth == 8;
}

// JPEG rows: documents with transparency (RGB, 8-bit grey, a palette with a
// transparent entry) are laid over the background; every other layout is
// its colour as stored, turned into RGB.
base::RowFeed jpeg_rows(psd::CompositeReader& reader, Colour background) {
  const auto& info = reader.info();
  // A palette document is judged by its transparent index, not by has_alpha. Alpha in other modes,
  // such as CMYK, is not considered and the plain RGB feed is used.
  const bool transparent = info.mode == psd::ColorMode::indexed
                               ? info.transparent_index.has_value()
                               : info.has_alpha && (info.mode == psd::ColorMode::rgb || is_eight_bit_grey(info));
  if (!transparent)
    return [&reader](std::span<std::uint8_t> out) { return reader.read_row(out, psd::PixelFormat::rgb); };
  // One row buffer serves the whole image; the shared pointer keeps it alive inside the returned
  // feed after this function ends.
  auto rgba = std::make_shared<std::vector<std::uint8_t>>(reader.row_bytes(psd::PixelFormat::rgba));
  return [&reader, rgba, background](std::span<std::uint8_t> out) -> Result<void> {
    if (auto read = reader.read_row(*rgba, psd::PixelFormat::rgba); !read) return read;
    lay_over(*rgba, out, background);
    return {};
  };
}

// PNG layout and rows: RGB, RGBA, palette, grey and grey with alpha as they
// are; CMYK as RGB; 16- and 32-bit grey, Lab, bitmap and multichannel as RGBA.
struct PngPlan {
  base::PngSettings settings;
  base::RowFeed rows;
};

PngPlan png_plan(psd::CompositeReader& reader) {
  const auto& info = reader.info();
  auto feed = [&reader](psd::PixelFormat format) {
    return [&reader, format](std::span<std::uint8_t> out) { return reader.read_row(out, format); };
  };
  PngPlan plan;
  if (info.mode == psd::ColorMode::rgb) {
    plan.settings.layout = info.has_alpha ? base::PngLayout::rgba : base::PngLayout::rgb;
    plan.rows = feed(info.has_alpha ? psd::PixelFormat::rgba : psd::PixelFormat::rgb);
  } else if (info.mode == psd::ColorMode::cmyk) {
    plan.settings.layout = base::PngLayout::rgb;
    plan.rows = feed(psd::PixelFormat::rgb);
  } else if (info.mode == psd::ColorMode::indexed && !info.has_alpha) {
    plan.settings.layout = base::PngLayout::palette;
    plan.settings.palette = info.palette;
    plan.settings.transparent_index = info.transparent_index;
    plan.rows = feed(psd::PixelFormat::native);
  } else if (is_eight_bit_grey(info)) {
    // native: the grey, then the alpha with the matte removed.
    plan.settings.layout = info.has_alpha ? base::PngLayout::grey_alpha : base::PngLayout::grey;
    plan.rows = feed(psd::PixelFormat::native);
  } else {
    // A palette document with an alpha channel lands here as well, because the palette branch
    // excludes it.
    plan.settings.layout = base::PngLayout::rgba;
    plan.rows = feed(psd::PixelFormat::rgba);
  }
  return plan;
}

// Reads, prepares and writes; fills width, height and dpi of the record as
// they become known. The output path on success.
Result<std::string> convert(const std::string& path, std::string_view output_dir, const std::string& format,
                            Colour background, Json& result, Failure& failure) {
  // The text is copied into failure before it is moved into the returned error; the other order
  // could leave the record with an empty message.
  auto fail_with = [&failure](std::string kind, std::string text) {
    failure = {std::move(kind), text};
    return pelnara::fail(std::move(text));
  };
  auto source = psd::FileSource::open(path);
  if (!source) return fail_with("OSError", source.error());
  auto reader = psd::CompositeReader::open(**source);
  if (!reader) return fail_with("ValueError", reader.error());
  const auto& info = reader->info();
  // Stored before encoding, so the record of a later failure still shows the size, and the dpi if
  // known.
  result["width"] = info.width;
  result["height"] = info.height;
  const auto dpi = resolution_of(info);
  if (dpi) result["dpi"] = Json::array({dpi->horizontal_dpi, dpi->vertical_dpi});

  // check_input has let through just jpg, jpeg and png, so anything but png is JPEG; both JPEG
  // names give the extension .jpg.
  const bool jpeg = format != "png";
  std::string output(output_dir);
  if (!output.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(output, ec);
    if (ec) return fail_with("OSError", ec.message() + " (os error " + std::to_string(ec.value()) + ")");
    if (output.back() != '/') output += '/';
  }
  output += stem(file_name(path)) + (jpeg ? ".jpg" : ".png");

  auto written = base::replace_user_file_with(output, [&](int fd) {
    if (jpeg) {
      const base::JpegSettings settings{
          .quality = JPEG_QUALITY, .optimize_coding = true, .threads = encode_threads(), .density = dpi};
      return base::encode_jpeg(info.width, info.height, jpeg_rows(*reader, background), settings, fd);
    }
    auto plan = png_plan(*reader);
    plan.settings.compression_level = 9;
    plan.settings.density = dpi;
    return base::encode_png(info.width, info.height, plan.rows, plan.settings, fd);
  });
  if (!written) return fail_with("OSError", written.error());

  struct stat st {};
  if (::stat(output.c_str(), &st) != 0 || st.st_size == 0)
    return fail_with("OSError", "Output file was not created or is empty.");
  return output;
}

}  // namespace

// Works on the text alone: empty and "." parts go, ".." stays, and the disk is not consulted.
// "/a//./b/" gives "/a/b", "/" stays "/", and an empty path becomes ".".
std::string normalised_path(std::string_view path) {
  const bool absolute = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  while (at <= path.size()) {
    auto slash = path.find('/', at);
    auto part = path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

Json convert_psd(std::string_view file_path, std::string_view output_dir, std::string_view output_format,
                 Colour background) {
  const std::string path(file_path);
  const std::string format = trimmed_lower(output_format);
  const std::string shown = normalised_path(path);
  // The record starts as an error with its keys in place, so both outcomes have the same shape and
  // later steps just fill in what they learn.
  Json result = {{"status", "error"}, {"file", shown},     {"output", nullptr}, {"message", nullptr},
                 {"width", nullptr},  {"height", nullptr}, {"dpi", nullptr}};
  Failure failure;
  if (auto refused = check_input(path, shown, format)) {
    failure = std::move(*refused);
  } else {
    // Running out of memory is turned into an error record; other exceptions pass to the caller.
    try {
      auto written = convert(path, output_dir, format, background, result, failure);
      if (written) {
        result["status"] = "success";
        result["output"] = normalised_path(*written);
        result["message"] = "Conversion successful";
      }
    } catch (const std::bad_alloc&) {
      failure = {"MemoryError", "Not enough memory to convert the document"};
    }
  }
  if (result["status"] != "success") result["message"] = failure.kind + ": " + failure.text;
  // Give the decoder's and encoder's buffers back before the next file of a batch.
  ::malloc_trim(0);
  return result;
}

}  // namespace pelnara::engine::psdConverter
