/*
 * Decodes the flattened composite image of a PSD or PSB file into 8-bit rows, as native channels,
 * RGB or RGBA. CompositeReader::open walks the header, palette, image resources and layer section
 * in file order with a Cursor, gathers hints about transparency on the way, and then checks the
 * size or the row-length table of the image data. What it learns lives in one State, which
 * read_row uses to load one row of each used channel, turn it into 8-bit samples or float levels,
 * and compose the output pixels. Rows come strictly from top to bottom, and the ByteSource must
 * outlive the reader. decode_composite runs the whole sequence into one buffer.
 */
#include "pelnara/base/psd.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pelnara/base/file_io.hpp"
#include "pelnara/base/result.hpp"

namespace pelnara::base::psd {

namespace {

using Bytes = std::vector<std::uint8_t>;

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
// Each of the upper bytes is widened to unsigned before its shift: as a plain int, a first byte of
// 0x80 or more would land in the sign bit when moved up by 24.
std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
std::uint64_t be64(const std::uint8_t* p) { return std::uint64_t{be32(p)} << 32 | be32(p + 4); }

// Usual size of a refill in rle_bytes. Each channel that is read keeps its own window, so four
// channels hold about 1 MB between them.
constexpr std::size_t kReadBuffer = 256 * 1024;

// Sequential reads of the file's sections; each read is checked against the
// end of the file first.
class Cursor {
 public:
  explicit Cursor(ByteSource& source) : source_(source) {}
  std::uint64_t offset() const { return offset_; }
  // The subtraction is unsigned and would wrap if the offset lay past the end. seek does not check
  // its argument, so callers pass only offsets they have already compared with a section or file
  // end.
  std::uint64_t remaining() const { return source_.size() - offset_; }
  void seek(std::uint64_t offset) { offset_ = offset; }

  // The offset moves only after a successful read, and the size test comes before the source is
  // touched. The text in what names the section in the error message.
  Result<void> take(std::span<std::uint8_t> out, const char* what) {
    if (out.size() > remaining()) return fail(std::string("PSD file is truncated (") + what + ")");
    auto read = source_.read(offset_, out);
    if (!read) return read;
    offset_ += out.size();
    return {};
  }
  // Width must be 2, 4 or 8: it selects the big-endian reader and must fit the eight-byte buffer.
  Result<std::uint64_t> number(unsigned width, const char* what) {
    std::array<std::uint8_t, 8> b{};
    auto read = take(std::span(b.data(), width), what);
    if (!read) return fail(read.error());
    switch (width) {
      case 2: return be16(b.data());
      case 4: return be32(b.data());
      default: return be64(b.data());
    }
  }
  // A section that starts with its own length: the offset just past it.
  Result<std::uint64_t> section(unsigned length_width, const char* what) {
    auto length = number(length_width, what);
    if (!length) return fail(length.error());
    if (*length > remaining()) return fail(std::string("PSD file is truncated (") + what + ")");
    // The cursor stays on the first byte after the length field, so a caller gets the section's
    // size as the returned end minus offset().
    return offset_ + *length;
  }

 private:
  ByteSource& source_;
  std::uint64_t offset_ = 0;
};

// What the file says about the composite's transparency, apart from the
// layer count.
struct TransparencyMarks {
  // "Mtrn", "Mt16" or "Mt32" among the layer section's tagged blocks.
  bool merged_transparency = false;
  // The alpha identifiers (resource 1053), one per extra channel in order;
  // 0 marks the transparency, other values saved selections.
  std::vector<std::uint32_t> alpha_ids;
};

// Most channels a document may have: no more identifiers are of use.
constexpr unsigned kMaxChannels = 56;

// Image resources hold the resolution, the palette's transparent entry and
// the alpha identifiers. A damaged entry ends the scan quietly.
Result<void> read_resources(Cursor& in, std::uint64_t end, DocumentInfo& info, TransparencyMarks& marks) {
  // Twelve bytes is the smallest entry: a 4-byte signature, a 2-byte id, an empty name padded to 2
  // bytes and a 4-byte size. The offset never passes end inside the loop, which keeps the unsigned
  // difference from wrapping.
  while (end - in.offset() >= 12) {
    std::array<std::uint8_t, 7> head{};
    if (auto r = in.take(head, "image resources"); !r) return r;
    std::uint16_t id = be16(head.data() + 4);
    // Counts the length byte, the characters and the padding. A name of 3 gives (1 + 3 + 1) & ~1 =
    // 4, a name of 4 gives 6. The length byte was already taken with head, hence the minus 1 in
    // the check and the seek below.
    std::uint64_t name_field = (1u + head[6] + 1u) & ~1u;  // Pascal string padded to even
    if (name_field - 1 + 4 > end - in.offset()) break;
    in.seek(in.offset() + name_field - 1);
    auto size = in.number(4, "image resources");
    if (!size) return fail(size.error());
    std::uint64_t data_at = in.offset();
    if (*size > end - data_at) break;
    if (id == 1005 && *size >= 16) {  // resolution: 16.16 fixed pixels per inch
      std::array<std::uint8_t, 16> res{};
      if (auto r = in.take(res, "resolution"); !r) return r;
      // Horizontal value at byte 0, vertical at byte 8. A stored 0x00480000 is 4718592 / 65536 =
      // 72 pixels per inch. A zero in either one leaves the resolution unset.
      double h = be32(res.data()) / 65536.0, v = be32(res.data() + 8) / 65536.0;
      if (h > 0 && v > 0) info.resolution = Resolution{h, v};
    } else if (id == 1047 && *size >= 2 && info.mode == ColorMode::indexed) {
      auto index = in.number(2, "transparency index");
      if (!index) return fail(index.error());
      // The palette has 256 entries, so a larger index can match no pixel and is taken as no
      // transparent entry.
      if (*index < 256) info.transparent_index = static_cast<std::uint16_t>(*index);
    } else if (id == 1053 && *size % 4 == 0) {
      // The cap keeps a huge size field from causing a huge allocation. Identifiers beyond it are
      // skipped by the seek to the next entry.
      Bytes ids(static_cast<std::size_t>(std::min<std::uint64_t>(*size / 4, kMaxChannels) * 4));
      if (auto r = in.take(ids, "alpha identifiers"); !r) return r;
      // If the resource occurs more than once, the last list replaces the earlier ones.
      marks.alpha_ids.clear();
      for (std::size_t i = 0; i < ids.size(); i += 4) marks.alpha_ids.push_back(be32(ids.data() + i));
    }
    // Data is padded to an even length, so a size of 5 moves on by 6. The position is computed
    // from data_at because the branches above may have read some, all or none of the data.
    std::uint64_t next = data_at + *size + (*size & 1);
    if (next > end) break;
    in.seek(next);
  }
  // Reached after a full scan and after each break alike, so the caller finds the cursor at the
  // section's end whatever state the entries were in.
  in.seek(end);
  return {};
}

// Tagged blocks whose length field is 8 bytes wide in PSB files.
bool has_long_length(const std::uint8_t* key) {
  static constexpr const char* keys[] = {"LMsk", "Lr16", "Lr32", "Layr", "Mt16", "Mt32", "Mtrn",
                                         "Alph", "FMsk", "lnk2", "FEid", "FXid", "PxSD"};
  for (const char* k : keys)
    if (std::memcmp(key, k, 4) == 0) return true;
  return false;
}

bool is_key(const std::uint8_t* key, const char* name) { return std::memcmp(key, name, 4) == 0; }

// The layer and mask section is skipped but for its signed layer count and
// the keys that mark a transparent composite. Documents of 16 or 32 bits
// keep their layers in an "Lr16"/"Lr32" block among the tagged blocks after
// the global mask, with an empty layer info before it.
Result<void> read_layer_section(Cursor& in, std::uint64_t end, bool psb, DocumentInfo& info, TransparencyMarks& marks) {
  unsigned width = psb ? 8 : 4;
  if (end - in.offset() < width) return {};
  auto layer_info_end = in.section(width, "layer info");
  if (!layer_info_end) return fail(layer_info_end.error());
  if (*layer_info_end > end) return fail("PSD layer info is longer than its section");
  bool counted = false;
  if (*layer_info_end - in.offset() >= 2) {
    auto count = in.number(2, "layer count");
    if (!count) return fail(count.error());
    // The field is signed: 0xFFFF arrives as 65535 and becomes -1, which transparency_channel
    // reads as a transparent composite. Without the cast through 16 bits the sign would be lost.
    info.layer_count = static_cast<std::int16_t>(*count);
    // Keeps a later tagged block from overwriting this count, and makes damage in the global mask
    // tolerable. An empty layer info leaves it false, so the tagged blocks can still supply the
    // number.
    counted = true;
  }
  in.seek(*layer_info_end);
  if (end - in.offset() < 4) return {};
  auto mask_length = in.number(4, "global layer mask");
  if (!mask_length) return fail(mask_length.error());
  // Once the count is known, a damaged rest of the section only hides the keys.
  if (*mask_length > end - in.offset())
    return counted ? Result<void>{} : fail("PSD global layer mask is longer than its section");
  in.seek(in.offset() + *mask_length);
  // Tagged blocks are read as far as they are whole; what follows a damaged
  // one is not looked at.
  while (end - in.offset() >= 12) {
    std::array<std::uint8_t, 8> head{};
    if (auto r = in.take(head, "layer blocks"); !r) return r;
    if (!is_key(head.data(), "8BIM") && !is_key(head.data(), "8B64")) break;
    const std::uint8_t* key = head.data() + 4;
    unsigned length_width = psb && has_long_length(key) ? 8 : 4;
    if (end - in.offset() < length_width) break;
    auto block_end = in.section(length_width, "layer blocks");
    if (!block_end) return fail(block_end.error());
    // section() compares the length only with the end of the file, so a block that stays inside
    // the file but runs over this section has to be caught here.
    if (*block_end > end) break;
    if (is_key(key, "Mtrn") || is_key(key, "Mt16") || is_key(key, "Mt32")) marks.merged_transparency = true;
    if (!counted && (is_key(key, "Lr16") || is_key(key, "Lr32") || is_key(key, "Layr")) &&
        *block_end - in.offset() >= 2) {
      auto count = in.number(2, "layer count");
      if (!count) return fail(count.error());
      info.layer_count = static_cast<std::int16_t>(*count);
      counted = true;
    }
    // Passes over the block's contents whether or not a count was read from them.
    in.seek(*block_end);
  }
  return {};
}

// The stored channel that holds the composite's transparency, or none. A
// negative layer count or the merged-transparency keys make it the first
// extra channel. Without layers an extra channel is the transparency unless
// the alpha identifiers call every extra channel a saved selection; where
// they name the transparency, it is the channel at that place. Multichannel
// documents have only colour channels, bitmaps no transparency.
std::optional<unsigned> transparency_channel(const DocumentInfo& info, const TransparencyMarks& marks) {
  // Channel numbers start at 0, so the number of colour channels is also the index of the first
  // extra channel.
  const unsigned colours = info.color_channels();
  if (info.mode == ColorMode::bitmap || info.channels <= colours) return std::nullopt;
  // Must come before the layer count is tested for being positive: the merged-transparency keys
  // decide even when the count is above zero.
  if (info.layer_count < 0 || marks.merged_transparency) return colours;
  if (info.layer_count > 0 || info.mode == ColorMode::multichannel) return std::nullopt;
  const std::size_t extra = info.channels - colours;
  // The file may list more identifiers than it has extra channels, or fewer. An RGB document with
  // 5 channels and identifiers {7, 0} looks at two places, finds the 0 at place 1 and returns
  // channel 3 + 1 = 4.
  const std::size_t listed = std::min(marks.alpha_ids.size(), extra);
  if (listed == 0) return colours;
  for (std::size_t place = 0; place < listed; ++place)
    if (marks.alpha_ids[place] == 0) return colours + static_cast<unsigned>(place);
  return std::nullopt;
}

// Adding half the divisor rounds to the nearest level: 32767 becomes 127 and 32768 becomes 128.
// The largest product, 65535 * 255 plus the half, still fits 32 bits.
std::uint8_t scale16(std::uint16_t v) { return static_cast<std::uint8_t>((v * 255u + 32767u) / 65535u); }
// Product of two levels where 255 stands for 1, rounded to nearest: 255 times k gives k back, and
// 128 times 128 gives 64.
std::uint8_t multiply(unsigned a, unsigned b) { return static_cast<std::uint8_t>((a * b + 127u) / 255u); }

float clamp01(float v) { return v > 0 ? (v < 1 ? v : 1) : 0; }  // NaN becomes 0
std::uint8_t to8(float v) { return static_cast<std::uint8_t>(clamp01(v) * 255.0f + 0.5f); }

// Linear light to 8-bit sRGB, through a table fine enough that every 8-bit
// step is hit exactly: pow per sample would dominate a large document.
std::uint8_t srgb8(float linear) {
  // Built once, on the first call, and only read afterwards. The language makes that
  // initialisation of a local static thread-safe, so readers on several threads can share it.
  static const std::vector<std::uint8_t> table = [] {
    std::vector<std::uint8_t> t(65536);
    for (std::size_t i = 0; i < t.size(); ++i) {
      double v = i / 65535.0;
      double e = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
      t[i] = static_cast<std::uint8_t>(std::lround(e * 255));
    }
    return t;
  }();
  // Clamping first keeps the index inside the table: an input of 1 gives 65535.5, which truncates
  // to 65535, the last entry.
  return table[static_cast<std::size_t>(clamp01(linear) * 65535.0f + 0.5f)];
}

using Matrix = std::array<std::array<double, 3>, 3>;
// Ordinary row-by-column product. With colours as column vectors the right-hand matrix acts first,
// so kXyzD50ToLinearSrgb adapts D50 to D65 and then goes to linear sRGB.
constexpr Matrix product(const Matrix& a, const Matrix& b) {
  Matrix m{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) m[i][j] += a[i][k] * b[k][j];
  return m;
}
constexpr Matrix kBradfordD50ToD65 = {{{0.9555766, -0.0230393, 0.0631636},
                                       {-0.0282895, 1.0099416, 0.0210077},
                                       {0.0122982, -0.0204830, 1.3299098}}};
constexpr Matrix kXyzD65ToLinearSrgb = {{{3.2404542, -1.5371385, -0.4985314},
                                         {-0.9692660, 1.8760108, 0.0415560},
                                         {0.0556434, -0.2040259, 1.0572252}}};
constexpr Matrix kXyzD50ToLinearSrgb = product(kXyzD65ToLinearSrgb, kBradfordD50ToD65);

// CIE L*a*b* relative to D50 into 8-bit sRGB.
void lab_to_srgb(float l, float a, float b, std::uint8_t* rgb) {
  // Inverse of the CIE function: a cube above 6/29 and a straight line below. For l = 0, fy is
  // 16/116 = 4/29, where the line gives exactly 0.
  auto inverse = [](double t) { return t > 6.0 / 29 ? t * t * t : 3 * (6.0 / 29) * (6.0 / 29) * (t - 4.0 / 29); };
  double fy = (l + 16) / 116.0;
  double xyz[3] = {0.96422 * inverse(fy + a / 500.0), inverse(fy), 0.82521 * inverse(fy - b / 200.0)};
  for (int i = 0; i < 3; ++i) {
    const auto& row = kXyzD50ToLinearSrgb[i];
    rgb[i] = srgb8(static_cast<float>(row[0] * xyz[0] + row[1] * xyz[1] + row[2] * xyz[2]));
  }
}

}  // namespace

// Colour channels that the decoder uses, always the first ones stored. A multichannel document is
// shown through its first three channels, or through one if it has fewer than three. The result
// depends on mode and channels, so both must be set before the call.
unsigned DocumentInfo::color_channels() const {
  switch (mode) {
    case ColorMode::rgb:
    case ColorMode::lab: return 3;
    case ColorMode::cmyk: return 4;
    case ColorMode::multichannel: return channels >= 3 ? 3 : 1;
    default: return 1;
  }
}

// Native adds one sample for alpha, so the answer is final only after open has settled has_alpha.
// RGBA has four samples even for a document without transparency.
unsigned DocumentInfo::samples_per_pixel(PixelFormat format) const {
  switch (format) {
    case PixelFormat::native: return color_channels() + (has_alpha ? 1 : 0);
    case PixelFormat::rgb: return 3;
    default: return 4;
  }
}

Result<void> MemorySource::read(std::uint64_t offset, std::span<std::uint8_t> out) {
  // The offset is tested first so that the subtraction cannot wrap, and the length is compared
  // with what is left rather than added to the offset, which could overflow.
  if (offset > bytes_.size() || out.size() > bytes_.size() - offset) return fail("read past the end of the data");
  if (!out.empty()) std::memcpy(out.data(), bytes_.data() + offset, out.size());  // an empty span may hold null
  return {};
}

// The descriptor belongs to this function until the FileSource is made, so each failure after
// ::open closes it by hand. From then on the destructor does.
Result<std::unique_ptr<FileSource>> FileSource::open(const std::filesystem::path& path) {
  // c_str() ends at the first NUL as far as the system is concerned, so such a path would open a
  // different, shorter name.
  if (holds_nul(path)) return fail(std::string(kPathHoldsNul));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_error_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Kept before ::close, which may change errno itself.
    int err = errno;
    ::close(fd);
    return fail(os_error_text(err));
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return fail(os_error_text(EISDIR));
  }
  // The size from fstat is used as the length of the data and the reads are positioned ones, both
  // of which need a regular file.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(os_error_text(EINVAL));
  }
  return std::unique_ptr<FileSource>(new FileSource(fd, static_cast<std::uint64_t>(st.st_size)));
}

FileSource::~FileSource() { ::close(fd_); }

// Fills the whole span or fails. pread may return fewer bytes than asked, so the loop goes on from
// done, and it leaves the descriptor's own file position alone.
Result<void> FileSource::read(std::uint64_t offset, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    // Zero means the end of the file. Callers keep within the size recorded at opening, so the
    // file must have become shorter since.
    if (n == 0) return fail("PSD file changed while it was being read");
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Everything a reader carries between rows. Two numberings of channels meet here: samples and
// levels are indexed by used channel, with alpha directly after the colours, while row_lengths and
// planes are indexed by the channel's place in the file.
struct CompositeReader::State {
  ByteSource* source = nullptr;
  DocumentInfo info;
  unsigned used_channels = 0;  // colour channels plus alpha

  // The stored channel of a used one: the colours are the first, the alpha
  // may lie after saved selections.
  unsigned stored_channel(unsigned used) const { return used < info.color_channels() ? used : info.alpha_channel; }
  // Size of one channel's row once unpacked, whatever the compression.
  std::size_t stored_row_bytes = 0;
  // For raw data the first byte after the compression field; for PackBits the first byte after the
  // table of row lengths.
  std::uint64_t data_start = 0;
  std::uint32_t next_row = 0;

  // PackBits: every used row's compressed length, channel-major, and a
  // buffered window over each channel's plane.
  std::vector<std::uint32_t> row_lengths;
  struct Plane {
    std::uint64_t next = 0;  // file offset of the next row's data
    std::uint64_t end = 0;
    Bytes window;
    std::uint64_t window_start = 0;
  };
  std::vector<Plane> planes;

  Bytes stored_row;                 // one channel's row as stored
  std::vector<Bytes> samples;       // one 8-bit row per used channel
  // One row per used channel at full precision (1.0 is the full level), for
  // 16 and 32 bits, Lab, and the removal of the matte.
  std::vector<std::vector<float>> levels;

  // Chooses between the two routes from stored row to pixels, and read_row must use the same
  // answer for loading and for composing. A 16-bit document without alpha stays on the 8-bit route
  // unless it is Lab. With rgb the matte is kept, so alpha alone does not call for levels.
  bool needs_levels(PixelFormat format) const {
    return info.depth == 32 || info.mode == ColorMode::lab || (info.has_alpha && format != PixelFormat::rgb);
  }

  // Returns the next row's compressed bytes of one plane and moves the plane on, so it must be
  // called once per row and in order. The pointer refers to the window and holds only until the
  // next call for the same plane.
  Result<const std::uint8_t*> rle_bytes(Plane& plane, std::uint32_t length) {
    std::uint64_t at = plane.next;
    if (at < plane.window_start || at + length > plane.window_start + plane.window.size()) {
      // A refill starts at the wanted row and takes at least that whole row, so a row is never
      // split between windows. It stops at the plane's end; open added up the lengths to get that
      // end, so the row itself always fits.
      std::uint64_t want = std::min<std::uint64_t>(std::max<std::uint64_t>(length, kReadBuffer), plane.end - at);
      plane.window.resize(static_cast<std::size_t>(want));
      plane.window_start = at;
      if (auto r = source->read(at, plane.window); !r) return fail(r.error());
    }
    plane.next = at + length;
    return plane.window.data() + (at - plane.window_start);
  }

  // PackBits: a control byte n of 0 or more copies the next n + 1 bytes, a negative one repeats
  // the next byte 1 - n times, and -128 does nothing. The bytes 02 0A 0B 0C FE 07 give 0A 0B 0C
  // and then 07 three times. Each count is checked against both the input and the output that are
  // left.
  Result<void> unpack(const std::uint8_t* in, std::size_t length, std::uint32_t row) {
    std::size_t i = 0, out = 0, need = stored_row_bytes;
    std::uint8_t* dst = stored_row.data();
    while (out < need && i < length) {
      int n = static_cast<std::int8_t>(in[i++]);
      if (n >= 0) {
        std::size_t count = static_cast<std::size_t>(n) + 1;
        if (count > length - i || count > need - out) break;
        std::memcpy(dst + out, in + i, count);
        i += count;
        out += count;
      } else if (n != -128) {
        std::size_t count = static_cast<std::size_t>(1 - n);
        if (i >= length || count > need - out) break;
        std::memset(dst + out, in[i++], count);
        out += count;
      }
    }
    // The early exits above end here too, since they leave the row short. Input left over after a
    // full row is accepted.
    if (out != need) return fail("PSD image data is damaged (row " + std::to_string(row) + ")");
    return {};
  }

  // Stored row of one channel into 8-bit samples.
  void to_samples(unsigned channel) {
    std::uint8_t* dst = samples[channel].data();
    const std::uint8_t* src = stored_row.data();
    std::uint32_t w = info.width;
    if (info.depth == 8) {
      std::memcpy(dst, src, w);
    } else if (info.depth == 16) {
      for (std::uint32_t x = 0; x < w; ++x) dst[x] = scale16(be16(src + 2 * x));
    } else {  // bitmap: a set bit is black
      // The leftmost pixel is the highest bit of its byte: x = 0 shifts by 7 and x = 7 by 0.
      for (std::uint32_t x = 0; x < w; ++x) dst[x] = (src[x >> 3] >> (7 - (x & 7)) & 1) ? 0 : 255;
    }
  }

  // Stored row of one channel into levels (never a bitmap).
  void to_levels(unsigned channel) {
    float* dst = levels[channel].data();
    const std::uint8_t* src = stored_row.data();
    std::uint32_t w = info.width;
    if (info.depth == 8) {
      for (std::uint32_t x = 0; x < w; ++x) dst[x] = src[x] / 255.0f;
    } else if (info.depth == 16) {
      for (std::uint32_t x = 0; x < w; ++x) dst[x] = be16(src + 2 * x) / 65535.0f;
    } else {
      // The bits are taken as they are, so values outside 0 to 1 and NaN can get into the levels.
      // They are clamped when turned into bytes.
      for (std::uint32_t x = 0; x < w; ++x) dst[x] = std::bit_cast<float>(be32(src + 4 * x));
    }
  }

  // Rows of the 8-bit samples: documents of 8 bits or less, and 16 bits,
  // when no matte has to be removed.
  void compose_samples(std::uint8_t* dst, PixelFormat format) const {
    const std::uint32_t w = info.width;
    const unsigned colors = info.color_channels();
    const std::uint8_t* alpha = info.has_alpha ? samples[colors].data() : nullptr;
    if (format == PixelFormat::native) {
      const unsigned spp = colors + (alpha ? 1 : 0);
      for (unsigned c = 0; c < used_channels; ++c) {
        const std::uint8_t* src = samples[c].data();
        bool ink = info.mode == ColorMode::cmyk && c < 4;  // stored as 255 minus the ink
        for (std::uint32_t x = 0; x < w; ++x) dst[std::size_t{x} * spp + c] = ink ? 255 - src[x] : src[x];
      }
      return;
    }
    const unsigned spp = format == PixelFormat::rgba ? 4 : 3;
    const auto& p = samples;
    for (std::uint32_t x = 0; x < w; ++x, dst += spp) {
      if (info.mode == ColorMode::cmyk) {
        // Stored values are 255 minus the ink, so they already say how much light passes. No cyan
        // (255) under half black (128) gives multiply(255, 128) = 128.
        unsigned k = p[3][x];
        dst[0] = multiply(p[0][x], k), dst[1] = multiply(p[1][x], k), dst[2] = multiply(p[2][x], k);
      } else if (info.mode == ColorMode::indexed) {
        // The index is at most 255, so the last byte used is 3 * 255 + 2 = 767, the end of the
        // palette that open filled.
        const std::uint8_t* rgb = info.palette.data() + 3 * p[0][x];
        dst[0] = rgb[0], dst[1] = rgb[1], dst[2] = rgb[2];
      } else if (colors == 3) {
        dst[0] = p[0][x], dst[1] = p[1][x], dst[2] = p[2][x];
      } else {
        dst[0] = dst[1] = dst[2] = p[0][x];
      }
      // The transparent palette index is set only for indexed documents and is compared with the
      // stored index, not with the colour it stands for.
      if (spp == 4) {
        if (alpha) dst[3] = alpha[x];
        else if (info.transparent_index && p[0][x] == *info.transparent_index) dst[3] = 0;
        else dst[3] = 255;
      }
    }
  }

  // Rows of the levels: the matte removed (except for rgb), 32-bit linear
  // light given the sRGB transfer, Lab turned into sRGB.
  void compose_levels(std::uint8_t* dst, PixelFormat format) const {
    const std::uint32_t w = info.width;
    const unsigned colors = info.color_channels();
    const float* alpha = info.has_alpha ? levels[colors].data() : nullptr;
    // The stored colours are already blended with white. For rgb that blend is the wanted picture;
    // native and rgba also hand out alpha, so the white share has to come out or it would be
    // counted twice when the pixel is blended again.
    const bool unmatte = alpha && format != PixelFormat::rgb;
    const bool lab = info.mode == ColorMode::lab;
    // a and b of Lab: the stored level of 0, and the units per full level.
    const float ab_zero = info.depth == 16 ? 32768 / 65535.0f : 128 / 255.0f;
    // In 16 bits one Lab unit is 256 stored steps: 33024 lies 256 above the zero at 32768 and
    // gives 1. In 8 bits one step is one unit, so 129 also gives 1.
    const float ab_span = info.depth == 16 ? 65535 / 256.0f : 255.0f;
    float white[4] = {1, 1, 1, 1};
    // White has no a or b, so its stored level in those two channels is the zero point and not 1.
    if (lab) white[1] = white[2] = ab_zero;
    // Only colours go through the sRGB curve for 32-bit documents. Alpha is a plain share and is
    // always converted with to8.
    auto level8 = [&](float v) { return info.depth == 32 ? srgb8(v) : to8(v); };
    const unsigned spp = info.samples_per_pixel(format);
    float v[4] = {};
    for (std::uint32_t x = 0; x < w; ++x, dst += spp) {
      float a = alpha ? clamp01(alpha[x]) : 1;
      for (unsigned c = 0; c < colors; ++c) {
        v[c] = levels[c][x];
        // Undoes stored = colour * a + white * (1 - a). Black at half opacity is stored as 0.5,
        // and (0.5 - 1 * 0.5) / 0.5 gives 0 again. At a = 0 nothing of the colour can be
        // recovered, so the stored value stays and the division by zero is avoided.
        if (unmatte && a > 0) v[c] = (v[c] - white[c] * (1 - a)) / a;
      }
      if (lab) {
        float l = clamp01(v[0]) * 100, ca = (v[1] - ab_zero) * ab_span, cb = (v[2] - ab_zero) * ab_span;
        if (format == PixelFormat::native) {
          dst[0] = to8(v[0]);
          // Puts a and b back into bytes with 128 as zero, so native output looks the same for
          // 8-bit and 16-bit documents.
          dst[1] = to8((ca + 128) / 255), dst[2] = to8((cb + 128) / 255);
        } else {
          lab_to_srgb(l, ca, cb, dst);
        }
      } else if (format == PixelFormat::native) {
        bool ink = info.mode == ColorMode::cmyk;
        for (unsigned c = 0; c < colors; ++c) dst[c] = ink ? 255 - to8(v[c]) : level8(v[c]);
      } else if (info.mode == ColorMode::cmyk) {
        // Both factors are clamped before the product: removing the matte can push levels below 0,
        // and two negative ones would multiply to a positive amount of light.
        for (int c = 0; c < 3; ++c) dst[c] = to8(clamp01(v[c]) * clamp01(v[3]));
      } else if (info.mode == ColorMode::indexed) {
        const std::uint8_t* rgb = info.palette.data() + 3 * to8(v[0]);
        dst[0] = rgb[0], dst[1] = rgb[1], dst[2] = rgb[2];
      } else if (colors == 3) {
        dst[0] = level8(v[0]), dst[1] = level8(v[1]), dst[2] = level8(v[2]);
      } else {
        dst[0] = dst[1] = dst[2] = level8(v[0]);
      }
      if (format == PixelFormat::native) {
        if (alpha) dst[colors] = to8(a);
      } else if (spp == 4) {
        // Without an alpha channel only the transparent palette entry gives 0. The level was the
        // index divided by 255, so to8 brings back the same index.
        dst[3] = alpha ? to8(a) : info.transparent_index && to8(v[0]) == *info.transparent_index ? 0 : 255;
      }
    }
  }
};

// The constructor, moves and destructor are defined here, where State is complete, because
// destroying the State through its unique_ptr needs the full type. After a move the old reader has
// no State and may only be assigned to or destroyed.
CompositeReader::CompositeReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
CompositeReader::CompositeReader(CompositeReader&&) noexcept = default;
CompositeReader& CompositeReader::operator=(CompositeReader&&) noexcept = default;
CompositeReader::~CompositeReader() = default;

const DocumentInfo& CompositeReader::info() const { return state_->info; }
std::uint32_t CompositeReader::rows_read() const { return state_->next_row; }
std::size_t CompositeReader::row_bytes(PixelFormat format) const {
  return std::size_t{state_->info.width} * state_->info.samples_per_pixel(format);
}

// Reads everything ahead of the pixels and sizes every buffer, so that read_row has only to load
// and convert. The sections must be taken in file order, as each one's position follows from the
// length of the one before. Only a pointer to the source is kept.
Result<CompositeReader> CompositeReader::open(ByteSource& source) {
  auto state = std::make_unique<State>();
  state->source = &source;
  DocumentInfo& info = state->info;
  Cursor in(source);

  std::array<std::uint8_t, 26> header{};
  if (source.size() < header.size()) return fail("Not a PSD file: too short for a header");
  if (auto r = in.take(header, "header"); !r) return fail(r.error());
  if (std::memcmp(header.data(), "8BPS", 4) != 0) return fail("Not a PSD file: bad signature");
  std::uint16_t version = be16(header.data() + 4);
  if (version != 1 && version != 2) return fail("Unsupported PSD version " + std::to_string(version));
  info.large_document = version == 2;
  info.channels = be16(header.data() + 12);
  info.height = be32(header.data() + 14);
  info.width = be32(header.data() + 18);
  info.depth = be16(header.data() + 22);
  std::uint16_t mode = be16(header.data() + 24);
  // The limits on sides and channels also keep the later products of channels, rows and row bytes
  // far inside 64 bits.
  std::uint32_t max_side = info.large_document ? 300000 : 30000;
  if (info.channels < 1 || info.channels > 56)
    return fail("Invalid PSD header: " + std::to_string(info.channels) + " channels");
  if (info.width < 1 || info.height < 1 || info.width > max_side || info.height > max_side)
    return fail("Invalid PSD header: size " + std::to_string(info.width) + "x" + std::to_string(info.height));
  // Tested on the raw number before the cast, so info.mode only ever holds 0 to 4 or 7 to 9.
  if (mode == 5 || mode == 6 || mode > 9) return fail("Unsupported PSD colour mode " + std::to_string(mode));
  info.mode = static_cast<ColorMode>(mode);
  bool float_mode = info.mode == ColorMode::grayscale || info.mode == ColorMode::rgb;
  bool depth_ok = info.mode == ColorMode::bitmap     ? info.depth == 1
                  : info.mode == ColorMode::indexed ? info.depth == 8
                                                     : info.depth == 8 || info.depth == 16 || (float_mode && info.depth == 32);
  if (!depth_ok) return fail("Unsupported PSD bit depth " + std::to_string(info.depth) + " for this colour mode");
  // Ensures that every colour channel exists in the file; a CMYK document with 3 channels stops
  // here. Multichannel always passes, as its colour count is derived from the channels present.
  if (info.channels < info.color_channels()) return fail("Invalid PSD header: too few channels for the colour mode");

  auto mode_data_end = in.section(4, "colour mode data");
  if (!mode_data_end) return fail(mode_data_end.error());
  if (info.mode == ColorMode::indexed) {
    if (*mode_data_end - in.offset() < 768) return fail("Indexed PSD file has no palette");
    Bytes planar(768);
    if (auto r = in.take(planar, "palette"); !r) return fail(r.error());
    info.palette.resize(768);
    // The file stores 256 reds, then the greens, then the blues; the palette is wanted as RGB
    // triples. The green of entry 2 moves from planar[258] to palette[7].
    for (int i = 0; i < 256; ++i)
      for (int c = 0; c < 3; ++c) info.palette[i * 3 + c] = planar[c * 256 + i];
  }
  // Skips colour data of the other modes and whatever follows the palette.
  in.seek(*mode_data_end);

  auto resources_end = in.section(4, "image resources");
  if (!resources_end) return fail(resources_end.error());
  TransparencyMarks marks;
  if (auto r = read_resources(in, *resources_end, info, marks); !r) return fail(r.error());

  auto layers_end = in.section(info.large_document ? 8 : 4, "layer and mask information");
  if (!layers_end) return fail(layers_end.error());
  if (auto r = read_layer_section(in, *layers_end, info.large_document, info, marks); !r) return fail(r.error());
  in.seek(*layers_end);

  // Can be decided only now, since it weighs the alpha identifiers from the resources against the
  // layer count and keys from the layer section. used_channels and stored_channel depend on the
  // outcome.
  const auto alpha = transparency_channel(info, marks);
  info.has_alpha = alpha.has_value();
  info.alpha_channel = static_cast<std::uint16_t>(alpha.value_or(0));
  state->used_channels = info.color_channels() + (info.has_alpha ? 1 : 0);
  // Bitmap rows are padded to whole bytes: 10 pixels take 2 bytes. At 16 bits 100 pixels take 200.
  state->stored_row_bytes = info.depth == 1 ? (std::size_t{info.width} + 7) / 8 : std::size_t{info.width} * (info.depth / 8);

  auto compression = in.number(2, "image data");
  if (!compression) return fail(compression.error());
  // The channels up to the last one used: saved selections before the
  // transparency are passed over, but lie in the way.
  std::uint64_t spanned = state->stored_channel(state->used_channels - 1) + 1, rows = info.height;
  if (*compression == 0) {
    if (spanned * rows * state->stored_row_bytes > in.remaining()) return fail("PSD file is truncated (image data)");
  } else if (*compression == 1) {
    info.rle = true;
    unsigned entry = info.large_document ? 4 : 2;
    // The table has entries for all channels, so the pixel data starts after the whole of it,
    // although only the entries of the spanned channels are read below.
    std::uint64_t table = std::uint64_t{info.channels} * rows * entry;
    if (table > in.remaining()) return fail("PSD file is truncated (row lengths)");
    // A row needs at least one two-byte run per 128 bytes; this bounds what a
    // small file can make the decoder produce.
    std::uint64_t least = 2 * ((state->stored_row_bytes + 127) / 128);
    std::uint64_t data_start = in.offset() + table;
    std::uint64_t data_left = source.size() - data_start;
    Bytes raw(static_cast<std::size_t>(spanned * rows * entry));
    if (auto r = in.take(raw, "row lengths"); !r) return fail(r.error());
    state->row_lengths.resize(static_cast<std::size_t>(spanned * rows));
    state->planes.resize(static_cast<std::size_t>(spanned));
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < state->row_lengths.size(); ++i) {
      std::uint32_t length = entry == 2 ? be16(raw.data() + 2 * i) : be32(raw.data() + 4 * i);
      if (length < least) return fail("PSD image data is damaged (row length too short)");
      total += length;
      // Tested after each row, so by the end every plane is known to lie inside the file.
      if (total > data_left) return fail("PSD file is truncated (image data)");
      state->row_lengths[i] = length;
      // True at the last row of each channel, when total is the distance from data_start to that
      // plane's end. With 100 rows, i = 199 closes plane 1.
      if ((i + 1) % rows == 0) {
        auto& plane = state->planes[i / rows];
        plane.end = data_start + total;
      }
    }
    // Planes lie back to back, so each one starts at the end of the one before. The empty window
    // placed at the start makes the first call of rle_bytes fill it.
    std::uint64_t plane_start = data_start;
    for (auto& plane : state->planes) {
      plane.next = plane_start;
      plane.window_start = plane_start;
      plane_start = plane.end;
    }
    // Only the spanned part of the table was read, so the cursor has to jump over the rest before
    // data_start is taken from it below.
    in.seek(data_start);
  } else if (*compression == 2 || *compression == 3) {
    return fail("Unsupported PSD compression: ZIP");
  } else {
    return fail("Unsupported PSD compression " + std::to_string(*compression));
  }
  state->data_start = in.offset();
  state->stored_row.resize(state->stored_row_bytes);
  state->samples.assign(state->used_channels, Bytes(info.width));
  // Asking for rgba covers every format: whatever needs levels for native or rgb needs them for
  // rgba too. That lets a caller change the format from row to row.
  if (state->needs_levels(PixelFormat::rgba))
    state->levels.assign(state->used_channels, std::vector<float>(info.width));
  return CompositeReader(std::move(state));
}

// Delivers the next row, and only that one: there is no way back to an earlier row. The span must
// be exactly row_bytes(format) long.
Result<void> CompositeReader::read_row(std::span<std::uint8_t> out, PixelFormat format) {
  State& s = *state_;
  const DocumentInfo& info = s.info;
  if (s.next_row >= info.height) return fail("Every row of the PSD composite has been read");
  if (out.size() != row_bytes(format)) return fail("Row buffer has the wrong size");
  const bool exact = s.needs_levels(format);
  std::uint32_t y = s.next_row;
  // All channels share the one stored_row buffer, so each is converted into its own samples or
  // levels before the next is loaded.
  for (unsigned c = 0; c < s.used_channels; ++c) {
    const unsigned stored = s.stored_channel(c);
    if (info.rle) {
      std::uint32_t length = s.row_lengths[std::size_t{stored} * info.height + y];
      auto bytes = s.rle_bytes(s.planes[stored], length);
      if (!bytes) return fail(bytes.error());
      if (auto r = s.unpack(*bytes, length, y); !r) return r;
    } else {
      // Raw rows have a fixed size, so their place is computed directly: channel 2, row 5 of a
      // picture 100 rows high is stored row 205.
      std::uint64_t at = s.data_start + (std::uint64_t{stored} * info.height + y) * s.stored_row_bytes;
      if (auto r = s.source->read(at, s.stored_row); !r) return r;
    }
    if (exact) s.to_levels(c);
    else s.to_samples(c);
  }
  ++s.next_row;
  if (exact) s.compose_levels(out.data(), format);
  else s.compose_samples(out.data(), format);
  return {};
}

// Holds the whole picture in memory at once, rows packed without padding. The first failing row
// ends the decoding and no partial picture is returned. The reader is local, so the source is
// needed only during the call.
Result<Composite> decode_composite(ByteSource& source, PixelFormat format) {
  auto reader = CompositeReader::open(source);
  if (!reader) return fail(reader.error());
  Composite out;
  out.info = reader->info();
  out.samples_per_pixel = out.info.samples_per_pixel(format);
  std::size_t row = reader->row_bytes(format);
  out.pixels.resize(row * out.info.height);
  for (std::uint32_t y = 0; y < out.info.height; ++y) {
    auto r = reader->read_row(std::span(out.pixels.data() + row * y, row), format);
    if (!r) return fail(r.error());
  }
  return out;
}

}  // namespace pelnara::base::psd
