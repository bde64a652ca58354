#include "lib/thumbnails.hpp"

#include <sys/stat.h>
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include <png.h>
#include <webp/decode.h>
#include <webp/encode.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "lib/directory.hpp"
#include "lib/natural_order.hpp"
#include "lib/unicode_case.hpp"
#include "pelnara/base/console.hpp"
#include "pelnara/base/exif.hpp"
#include "pelnara/base/file_io.hpp"
#include "pelnara/base/image_decoders.hpp"
#include "pelnara/base/image_orientation.hpp"
#include "pelnara/base/image_resample.hpp"
#include "pelnara/base/text.hpp"

namespace pelnara::lib {

namespace {

// A reduced-scale JPEG decode is kept only while it is at least this many
// times the thumbnail on each side: from there the area reduction hides the
// approximation of the scaled IDCT (within 2 levels of the full decode on
// photo-like content; at twice the size, thin and mid-scale cases reach 6).
constexpr int kReducedScaleMargin = 3;

Result<> check_decode_size(std::uint64_t width, std::uint64_t height, std::uint64_t bytes_per_pixel) {
  return base::check_decode_size(width, height, bytes_per_pixel, kDecodedBytesLimit);
}

// A decoded photo and the size it has in the file (larger than the pixels
// after a reduced-scale decode).
struct Decoded {
  cv::Mat pixels;
  PixelSize stored;
};

// --- JPEG (libjpeg-turbo) ---

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

Result<File> open_file(const std::string& path) {
  // The "e" asks for close-on-exec, so programs started meanwhile do not inherit the descriptor.
  File file(std::fopen(path.c_str(), "rbe"));
  if (!file) return fail(base::os_error_text(errno));
  return file;
}

// CMYK as the ink amounts alone; Adobe files store the inks inverted.
cv::Mat cmyk_to_rgb(const cv::Mat& cmyk, bool inverted) {
  cv::Mat rgb(cmyk.rows, cmyk.cols, CV_8UC3);
  for (int y = 0; y < cmyk.rows; ++y) {
    const std::uint8_t* in = cmyk.ptr<std::uint8_t>(y);
    std::uint8_t* out = rgb.ptr<std::uint8_t>(y);
    for (int x = 0; x < cmyk.cols; ++x, in += 4, out += 3) {
      // Works on the light each ink leaves, 255 minus the ink, which is what inverted files
      // already hold. Cyan 55 with black 155 gives a red of 200 * 100 / 255 = 78; an inverted file
      // stores 200 and 100 and gives the same.
      const int k = inverted ? in[3] : 255 - in[3];
      for (int c = 0; c < 3; ++c) out[c] = static_cast<std::uint8_t>((inverted ? in[c] : 255 - in[c]) * k / 255);
    }
  }
  return rgb;
}

// The smallest DCT scale (n/8) whose output stays kReducedScaleMargin times
// the target on both sides.
unsigned reduced_scale(PixelSize full, PixelSize target) {
  // Tries scales from the smallest up, rounding sides up. For a 6000x4000 photo and a 300x200
  // target, 900x600 is needed: n = 1 gives 750x500, too small, and n = 2 gives 1500x1000, so 2 is
  // returned. The fallback 8 is the full size.
  for (unsigned n = 1; n < 8; ++n) {
    auto scaled = [n](int side) { return (static_cast<long long>(side) * n + 7) / 8; };
    if (scaled(full.width) >= kReducedScaleMargin * target.width &&
        scaled(full.height) >= kReducedScaleMargin * target.height)
      return n;
  }
  return 8;
}

// Rows decoded straight into an 8-bit image of the size the decoder asks for.
base::RowsAllocator into(cv::Mat& image) {
  // The returned function holds a reference to `image`, which must therefore live until decoding
  // ends. The row step is passed along with the data, so the decoder need not assume packed rows.
  return [&image](int width, int height, int channels) {
    image.create(height, width, CV_8UC(channels));
    return base::RowsBuffer{image.data, image.step};
  };
}

// `target_of` gives the stored-orientation size the image will be reduced to,
// from the stored size, so the decoder can pick its scale.
Result<Decoded> decode_jpeg(const std::string& path, JpegDecoding decoding,
                            const std::function<PixelSize(PixelSize)>& target_of) {
  auto file = open_file(path);
  if (!file) return fail(file.error());
  base::JpegDecoding jpeg{kDecodedBytesLimit, {}};
  // For other modes the callback stays unset and target_of is not used here.
  if (decoding == JpegDecoding::reduced_scale) {
    jpeg.scale_of = [&](std::uint32_t width, std::uint32_t height) {
      const PixelSize full{static_cast<int>(width), static_cast<int>(height)};
      return reduced_scale(full, target_of(full));
    };
  }
  cv::Mat image;
  auto decoded = base::decode_jpeg(file->get(), jpeg, into(image));
  if (!decoded) return fail(decoded.error());
  // Taken from the header, not from the image, which may be smaller after scaling. The final
  // thumbnail size is worked out from this, so both decoding modes aim at the same size.
  const PixelSize full{static_cast<int>(decoded->header.width), static_cast<int>(decoded->header.height)};
  if (decoded->header.colour == base::JpegColour::cmyk) return Decoded{cmyk_to_rgb(image, decoded->adobe_marker), full};
  return Decoded{image, full};
}

// --- PNG (libpng) ---

Result<Decoded> decode_png_file(std::FILE* file) {
  cv::Mat image;
  base::PngDecoding decoding;
  // Palettes and grey with tRNS keep their transparency as alpha.
  decoding.transparency_as_alpha = true;
  // Judges the size from the header, using the layout the pixels will have once unpacked. A
  // palette counts as three colour channels and depths below 8 bits as a whole byte; 16-bit colour
  // with alpha makes (3 + 1) * 2 = 8 bytes per pixel.
  decoding.accept = [](const base::PngHeader& header) {
    const int color = header.color_type;
    const int colour_channels = (color & PNG_COLOR_MASK_COLOR) || color == PNG_COLOR_TYPE_PALETTE ? 3 : 1;
    const int bytes_per_sample = header.bit_depth == 16 ? 2 : 1;
    return check_decode_size(header.width, header.height,
                             static_cast<std::uint64_t>(colour_channels + header.has_transparency) * bytes_per_sample);
  };
  auto decoded = base::decode_png(file, decoding, into(image));
  if (!decoded) return fail(decoded.error());
  return Decoded{image, {image.cols, image.rows}};
}

Result<Decoded> decode_png(const std::string& path) {
  auto file = open_file(path);
  if (!file) return fail(file.error());
  return decode_png_file(file->get());
}

// --- WebP (libwebp) ---

Result<Decoded> decode_webp(const std::string& path) {
  auto bytes = base::read_file(path);
  if (!bytes) return fail(bytes.error());
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes->data());
  WebPBitstreamFeatures features;
  // Reads only the bitstream's header, so the size limit is applied before the pixel buffer is
  // allocated.
  if (WebPGetFeatures(data, bytes->size(), &features) != VP8_STATUS_OK) return fail("not a WebP image");
  const int channels = features.has_alpha ? 4 : 3;
  if (auto size = check_decode_size(features.width, features.height, channels); !size) return fail(size.error());
  cv::Mat image(features.height, features.width, CV_8UC(channels));
  const std::size_t size = image.step * image.rows;
  // The buffer must have the channel count chosen above, four with alpha and three without. Both
  // calls return null on failure, which becomes false here.
  const bool decoded = features.has_alpha
                           ? WebPDecodeRGBAInto(data, bytes->size(), image.data, size, static_cast<int>(image.step))
                           : WebPDecodeRGBInto(data, bytes->size(), image.data, size, static_cast<int>(image.step));
  if (!decoded) return fail("WebP decoding failed");
  return Decoded{image, {image.cols, image.rows}};
}

// --- orientation ---

std::uint32_t orientation_of(const std::string& path) {
  auto tags = base::exif::read_tags(std::filesystem::path(path));
  // Missing or unreadable tags count as upright, so they do not stop a thumbnail from being made.
  if (!tags || !tags->orientation) return 1;
  return *tags->orientation;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Waits for a free permit; a task gives its permit back when it has ended.
class Permits {
 public:
  explicit Permits(unsigned count) : free_(count) {}
  void acquire() {
    std::unique_lock lock(mutex_);
    // The condition is tested again after each wake-up, so a spurious one cannot take the count
    // below zero.
    freed_.wait(lock, [this] { return free_ > 0; });
    --free_;
  }
  void release() {
    {
      // The lock ends before the notification, so the woken thread does not have to wait for it.
      // One permit is freed, so waking one waiter is enough.
      std::lock_guard lock(mutex_);
      ++free_;
    }
    freed_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  unsigned free_;
};

}  // namespace

bool is_listed_image_name(std::string_view name) {
  auto extension = file_extension(name);
  // The extension must be valid UTF-8 before it is lowered; after that "JPG" and "jpg" are treated
  // alike.
  if (!extension || !base::utf8_validate(*extension)) return false;
  auto lower = to_lower_full(*extension);
  return lower == "jpg" || lower == "jpeg" || lower == "png" || lower == "webp";
}

PixelSize thumbnail_size(int width, int height) {
  const float side = static_cast<float>(kThumbnailSide);
  const float s = std::min(side / static_cast<float>(width), side / static_cast<float>(height));
  // Photos that already fit keep their size; nothing is enlarged.
  if (s >= 1.0f) return {width, height};
  const auto box_width = static_cast<long long>(static_cast<float>(width) * s);
  const auto box_height = static_cast<long long>(static_cast<float>(height) * s);
  // The scale is taken again from the truncated box, so the result can be slightly smaller than a
  // direct scaling. With a side of 256, a 1024x511 photo gives s = 0.25 and a 256x127 box; r is
  // then 127 / 511, and the result is 254x127.
  const double r = std::min(static_cast<double>(box_width) / width, static_cast<double>(box_height) / height);
  // The lower bound keeps a side from reaching 0 when truncation has emptied the box, as a resize
  // needs non-empty sides.
  auto side_of = [r](int original) { return std::max(1, static_cast<int>(std::llround(original * r))); };
  return {side_of(width), side_of(height)};
}

Result<cv::Mat> thumbnail_image(const std::string& photo_path, JpegDecoding decoding) {
  auto extension = file_extension(file_name(photo_path));
  const std::string kind = extension ? to_lower_full(*extension) : "";
  // Read first so the decoder knows the upright size it reduces towards.
  const std::uint32_t orientation = orientation_of(photo_path);
  auto target_of = [orientation](PixelSize stored) {
    PixelSize upright = base::swaps_sides(orientation) ? PixelSize{stored.height, stored.width} : stored;
    PixelSize fit = thumbnail_size(upright.width, upright.height);
    return base::swaps_sides(orientation) ? PixelSize{fit.height, fit.width} : fit;
  };

  Result<Decoded> decoded = fail("not a photo extension");
  if (kind == "jpg" || kind == "jpeg") decoded = decode_jpeg(photo_path, decoding, target_of);
  else if (kind == "png") decoded = decode_png(photo_path);
  else if (kind == "webp") decoded = decode_webp(photo_path);
  if (!decoded) return fail(decoded.error());

  // Reduced before it is turned: the same pixels, fewer of them to move.
  const PixelSize target = target_of(decoded->stored);
  cv::Mat reduced = decoded->pixels;
  if (target != PixelSize{reduced.cols, reduced.rows})
    cv::resize(decoded->pixels, reduced, cv::Size(target.width, target.height), 0, 0, cv::INTER_AREA);
  cv::Mat turned;
  const base::ImageView rows{reduced.data, reduced.step, reduced.cols, reduced.rows, reduced.channels()};
  return base::write_upright(rows, orientation, into(turned)) ? turned : reduced;
}

Result<cv::Mat> decode_png_bytes(std::string_view bytes) {
  // Refused here because fmemopen may reject a zero-length buffer.
  if (bytes.empty()) return fail("empty PNG data");
  // The cast is only for fmemopen's signature: the stream is opened for reading, so the bytes are
  // not changed. It is a view of `bytes` and is closed when this function returns.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(::fmemopen(const_cast<char*>(bytes.data()), bytes.size(), "rb"),
                                                       &std::fclose);
  if (!file) return fail(base::os_error_text(errno));
  auto decoded = decode_png_file(file.get());
  if (!decoded) return fail(decoded.error());
  return decoded->pixels;
}

Result<std::string> encode_lossless_webp(const cv::Mat& image, WebpEffort effort) {
  cv::Mat source = image;
  // The import calls below take three or four channels, so grey is widened first.
  if (image.channels() == 1) cv::cvtColor(image, source, cv::COLOR_GRAY2RGB);
  if (image.channels() == 2) {
    // Grey with alpha: the grey copied into three channels, alpha kept.
    std::vector<cv::Mat> planes;
    cv::split(image, planes);
    cv::merge(std::vector<cv::Mat>{planes[0], planes[0], planes[0], planes[1]}, source);
  }
  // Tested after the widening, so it refuses samples that are not 8-bit, such as those of a 16-bit
  // PNG, and other channel counts.
  if (source.depth() != CV_8U || (source.channels() != 3 && source.channels() != 4))
    return fail("unsupported pixel layout");

  WebPConfig config;
  WebPPicture picture;
  if (!WebPConfigInit(&config) || !WebPPictureInit(&picture)) return fail("WebP encoder version mismatch");
  config.lossless = 1;
  config.exact = 1;  // keep the colour under transparent pixels as it is
  // In lossless mode the quality sets how much effort goes into compression, not how much detail
  // is lost.
  config.quality = effort.quality;
  config.method = effort.method;
  // Keeps the picture as ARGB. Without it the import would convert to YUV with reduced colour
  // resolution, and the result would no longer be lossless.
  picture.use_argb = 1;
  picture.width = source.cols;
  picture.height = source.rows;
  const int stride = static_cast<int>(source.step);
  const bool imported = source.channels() == 4 ? WebPPictureImportRGBA(&picture, source.data, stride)
                                               : WebPPictureImportRGB(&picture, source.data, stride);
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  picture.writer = WebPMemoryWrite;
  picture.custom_ptr = &writer;
  // A failed import skips the encoder and shares its error path.
  const bool encoded = imported && WebPEncode(&config, &picture);
  const int error = picture.error_code;
  WebPPictureFree(&picture);
  // Copied before the writer's memory is released. Picture and writer are both freed before the
  // outcome is tested, so a failed encoding leaks neither.
  std::string out(reinterpret_cast<const char*>(writer.mem), writer.size);
  WebPMemoryWriterClear(&writer);
  if (!encoded) return fail("WebP encoding failed (error " + std::to_string(error) + ")");
  return out;
}

void make_thumbnail(const std::string& photo_path, const std::string& thumbnail_path) {
  auto not_made = [&](const std::string& reason) {
    base::console::out_printable("Thumbnail not made for " + photo_path + ": " + reason);
  };
  auto image = thumbnail_image(photo_path);
  if (!image) return not_made(image.error());
  auto webp = encode_lossless_webp(*image);
  if (!webp) return not_made(webp.error());
  // Never over an existing file, not even one another maker has just put there.
  auto written = base::write_file_atomic(thumbnail_path, *webp, {.replace_existing = false});
  if (!written && !exists(thumbnail_path)) not_made(written.error());
}

Result<nlohmann::json> get_thumbnails(const std::string& folder_path, const TaskSpawner& spawn,
                                      const ThumbnailMaker& make) {
  const std::string thumbs = child_path(folder_path, ".thumbs");
  // Something other than a folder in its place (a file, a FIFO, a dangling
  // link) is the user's and stays: the photos are listed without thumbnails.
  struct stat entry {};
  const bool present = ::lstat(thumbs.c_str(), &entry) == 0;
  const bool blocked = present && (::stat(thumbs.c_str(), &entry) != 0 || !S_ISDIR(entry.st_mode));
  if (blocked) {
    base::console::out_printable("Thumbnails not made in " + folder_path + ": " + thumbs + " is not a folder");
  } else {
    std::error_code ec;
    std::filesystem::create_directories(thumbs, ec);
    if (ec) return fail(base::os_error_text(ec.value()));
  }

  struct Photo {
    std::string name, path;
  };
  std::vector<Photo> photos;
  if (auto names = list_folder(folder_path)) {
    for (const auto& name : *names) {
      if (!is_listed_image_name(name)) continue;
      std::string path = child_path(folder_path, name);
      struct stat st {};
      if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) photos.push_back({name, std::move(path)});
    }
  }
  std::stable_sort(photos.begin(), photos.end(),
                   [](const Photo& a, const Photo& b) { return natural_name_order(a.name, b.name); });

  // Shared with the tasks, which may outlive a failed hand-over.
  struct Shared {
    Permits permits{kThumbnailsInFlight};
    ThumbnailMaker make;
  };
  auto shared = std::make_shared<Shared>();
  shared->make = make;
  std::vector<std::future<nlohmann::json>> replies;
  replies.reserve(photos.size());
  for (const auto& photo : photos) {
    shared->permits.acquire();
    auto done = std::make_shared<std::promise<nlohmann::json>>();
    replies.push_back(done->get_future());
    auto task = [shared, done, photo, thumbs, blocked] {
      try {
        const std::string thumbnail = child_path(thumbs, photo.name + ".webp");
        if (!blocked && !exists(thumbnail)) shared->make(photo.path, thumbnail);
        nlohmann::json record = {{"original", base::utf8_lossy(photo.path)}, {"thumb", base::utf8_lossy(thumbnail)}};
        shared->permits.release();
        done->set_value(std::move(record));
      } catch (...) {
        shared->permits.release();
        done->set_exception(std::current_exception());
      }
    };
    try {
      spawn(std::move(task));
    } catch (...) {
      shared->permits.release();
      done->set_exception(std::current_exception());
    }
  }

  auto out = nlohmann::json::array();
  for (auto& reply : replies) {
    try {
      out.push_back(reply.get());
    } catch (...) {
      // A task that failed unexpectedly leaves out its record only.
    }
  }
  return out;
}

}  // namespace pelnara::lib
