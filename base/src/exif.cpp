/*
 * Finds the EXIF block of a TIFF, JPEG, PNG or WebP file, reads its Orientation, and edits such a
 * block in memory. For reading, the first bytes select the container, a search for that container
 * returns a Window on the TIFF data, and TiffReader looks the tag up in the first directory. For
 * editing, a block is copied out of a JPEG, TiffEditor makes it upright and detaches the thumbnail
 * directory, and with_exif_block puts a block into a JPEG in place of the old one. Offsets inside
 * a block count from its TIFF header, not from the start of the file.
 */
#include "pelnara/base/exif.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

namespace pelnara::base::exif {

namespace {

// Upper limit on the bytes looked at to recognise a container; the longest check needs 12 ("RIFF",
// a size, "WEBP").
constexpr std::size_t kHeadBytes = 4096;
constexpr std::uint16_t kOrientationTag = 0x0112;

// A range of the source; every read is checked against the range first.
struct Window {
  Source* source;
  std::uint64_t start = 0;
  std::uint64_t size = 0;

  // The offset counts from `start`. Subtracting instead of adding keeps a huge offset from
  // wrapping: with size 10, offset 8 and 4 bytes wanted, 4 > 2 refuses the read. An empty read
  // succeeds without touching the source.
  bool read(std::uint64_t offset, std::span<std::uint8_t> out) const {
    if (offset > size || out.size() > size - offset) return false;
    if (out.empty()) return true;
    return static_cast<bool>(source->read(start + offset, out));
  }
};

std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t(p[3]) << 24 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0];
}

class TiffReader {
 public:
  explicit TiffReader(Window window) : w_(window) {}

  // Checks the 8-byte header, loads the whole first directory in one read and scans it. A
  // directory without Orientation is no error: the Tags come back as constructed.
  Result<Tags> tags() {
    std::array<std::uint8_t, 8> header{};
    if (!w_.read(0, header)) return fail("EXIF block too short for a TIFF header");
    // The byte order has to be settled before the first u16 or u32, which both depend on it.
    if (header[0] == 'I' && header[1] == 'I') little_ = true;
    else if (header[0] == 'M' && header[1] == 'M') little_ = false;
    else return fail("EXIF block has no TIFF byte order mark");
    if (u16(&header[2]) != 42) return fail("EXIF block has a bad TIFF magic number");
    const std::uint64_t ifd = u32(&header[4]);

    std::array<std::uint8_t, 2> count_bytes{};
    if (!w_.read(ifd, count_bytes)) return fail("EXIF first directory lies outside the block");
    const std::uint64_t count = u16(count_bytes.data());
    // The subtraction cannot wrap, because the two count bytes at `ifd` were just read inside the
    // window. The 16-bit count also bounds the allocation below to 65535 * 12 = 786420 bytes.
    if (count * 12 > w_.size - ifd - 2) return fail("EXIF first directory runs past the block");
    std::vector<std::uint8_t> entries(count * 12);
    if (!w_.read(ifd + 2, entries)) return fail("EXIF first directory cannot be read");

    Tags tags;
    for (std::uint64_t i = 0; i < count; ++i) {
      // An entry holds the tag at byte 0, the type at 2, the number of values at 4, and at 8
      // either the values or their offset.
      const std::uint8_t* e = &entries[i * 12];
      if (u16(e) != kOrientationTag) continue;
      auto value = first_unsigned(e);
      if (!value) return fail(value.error());
      tags.orientation = *value;
      break;
    }
    return tags;
  }

 private:
  std::uint16_t u16(const std::uint8_t* p) const {
    return little_ ? std::uint16_t(p[0] | p[1] << 8) : std::uint16_t(p[0] << 8 | p[1]);
  }
  std::uint32_t u32(const std::uint8_t* p) const { return little_ ? le32(p) : be32(p); }

  // The entry's first value as an unsigned number (signed types taken as
  // their bit pattern's unsigned value, as the reader of the tag does).
  Result<std::uint32_t> first_unsigned(const std::uint8_t* entry) const {
    const std::uint16_t type = u16(entry + 2);
    const std::uint32_t count = u32(entry + 4);
    std::size_t width = 0;
    switch (type) {
      case 1:
      case 6:
      case 7: width = 1; break;  // BYTE, SBYTE, UNDEFINED
      case 3:
      case 8: width = 2; break;  // SHORT, SSHORT
      case 4:
      case 9: width = 4; break;  // LONG, SLONG
      default: return fail("EXIF Orientation has a non-integer type");
    }
    if (count == 0) return fail("EXIF Orientation has no value");
    std::array<std::uint8_t, 4> value{};
    // Values of at most four bytes in all sit in the entry itself.
    if (std::uint64_t(count) * width <= 4) {
      // Only the first value is copied, whatever the count. Two SHORTs fill 4 bytes and sit in the
      // entry; three need 6 and lie at the offset stored there. The 64-bit product keeps a large
      // count from wrapping round to a small one.
      std::memcpy(value.data(), entry + 8, width);
    } else if (!w_.read(u32(entry + 8), std::span(value.data(), width))) {
      return fail("EXIF Orientation value lies outside the block");
    }
    if (width == 1) return value[0];
    if (width == 2) return u16(value.data());
    return u32(value.data());
  }

  Window w_;
  bool little_ = true;
};

// The length is given because the literal contains NULs; without it the view would end after
// "Exif".
constexpr std::string_view kExifPrefix{"Exif\0\0", 6};

bool starts_with_exif_prefix(const Window& w) {
  std::array<std::uint8_t, 6> prefix{};
  return w.read(0, prefix) && std::memcmp(prefix.data(), kExifPrefix.data(), prefix.size()) == 0;
}

// JPEG: the first APP1 segment that starts with "Exif\0\0"; markers are walked
// up to the start of the scan.
Result<std::optional<Window>> find_in_jpeg(Source& s) {
  // Skips the two-byte start-of-image marker, which the callers have recognised before the search.
  std::uint64_t pos = 2;
  const std::uint64_t size = s.size();
  for (;;) {
    std::array<std::uint8_t, 2> marker{};
    // Data that ends where a marker is due means no EXIF block, not an error.
    if (pos > size || size - pos < 2 || !s.read(pos, marker).has_value()) return std::nullopt;
    if (marker[0] != 0xFF) return fail("JPEG marker expected at offset " + std::to_string(pos));
    // Moving by one byte makes the second 0xFF the possible start of the marker, so a run of fill
    // bytes of any length is passed.
    if (marker[1] == 0xFF) {  // fill byte
      ++pos;
      continue;
    }
    pos += 2;
    const std::uint8_t code = marker[1];
    if (code == 0xD8 || code == 0x01 || (code >= 0xD0 && code <= 0xD7)) continue;  // no length
    if (code == 0xD9 || code == 0xDA) return std::nullopt;                         // end of image, start of scan
    std::array<std::uint8_t, 2> length_bytes{};
    if (size - pos < 2 || !s.read(pos, length_bytes).has_value()) return std::nullopt;
    // The length counts its own two bytes. With the field at 20 and a length of 16, the data
    // starts at 22 with 14 bytes; past the prefix, the TIFF block starts at 28 with 8 bytes.
    const std::uint64_t length = std::uint64_t(length_bytes[0]) << 8 | length_bytes[1];
    if (length < 2) return fail("JPEG segment length below 2 at offset " + std::to_string(pos));
    if (length > size - pos) return fail("JPEG segment runs past the end of the file");
    // APP1 also carries other data, such as XMP, so a segment without the prefix is stepped over
    // and the search goes on.
    if (code == 0xE1) {
      Window segment{&s, pos + 2, length - 2};
      if (starts_with_exif_prefix(segment))
        return Window{&s, segment.start + kExifPrefix.size(), segment.size - kExifPrefix.size()};
    }
    // `pos` stands on the length field, which is counted in `length`, so the sum is the next
    // marker.
    pos += length;
  }
}

// PNG: the eXIf chunk; chunks are walked up to IEND.
Result<std::optional<Window>> find_in_png(Source& s) {
  // Skips the 8-byte signature. Each chunk then has 12 bytes besides its data: length, type and a
  // trailing CRC. A first chunk with 13 data bytes is followed by the next at 8 + 12 + 13 = 33.
  std::uint64_t pos = 8;
  const std::uint64_t size = s.size();
  while (size - pos >= 12) {
    std::array<std::uint8_t, 8> head{};
    if (!s.read(pos, head)) return std::nullopt;
    const std::uint64_t length = be32(head.data());
    // This check also keeps `pos` from passing `size`, on which the unsigned subtraction in the
    // loop condition relies. The CRC itself is not verified.
    if (length > size - pos - 12) return fail("PNG chunk runs past the end of the file");
    std::string_view type(reinterpret_cast<const char*>(&head[4]), 4);
    if (type == "eXIf") return Window{&s, pos + 8, length};
    if (type == "IEND") break;
    pos += 12 + length;
  }
  return std::nullopt;
}

// WebP: the EXIF chunk of the RIFF file (some writers keep the JPEG prefix).
Result<std::optional<Window>> find_in_webp(Source& s) {
  // Skips "RIFF", the file size field and "WEBP". The size field is not consulted; the bounds come
  // from the source.
  std::uint64_t pos = 12;
  const std::uint64_t size = s.size();
  while (size - pos >= 8) {
    std::array<std::uint8_t, 8> head{};
    if (!s.read(pos, head)) return std::nullopt;
    // RIFF puts the chunk name before the length and stores the length little-endian, the reverse
    // of PNG on both counts.
    const std::uint64_t length = le32(&head[4]);
    if (length > size - pos - 8) return fail("WebP chunk runs past the end of the file");
    if (std::string_view(reinterpret_cast<const char*>(head.data()), 4) == "EXIF") {
      Window chunk{&s, pos + 8, length};
      if (starts_with_exif_prefix(chunk))
        return Window{&s, chunk.start + kExifPrefix.size(), chunk.size - kExifPrefix.size()};
      return chunk;
    }
    pos += 8 + length + (length & 1);  // chunks are padded to even sizes
    // The pad byte may be absent at the end of the file. A chunk at 12 with 5 data bytes in a
    // 25-byte file moves `pos` to 26, and `size - pos` would wrap to a huge number.
    if (pos > size) break;
  }
  return std::nullopt;
}

// --- editing a TIFF block in memory ---

constexpr std::uint16_t kExifIfdTag = 0x8769;
constexpr std::uint16_t kGpsIfdTag = 0x8825;
constexpr std::uint16_t kInteropIfdTag = 0xA005;
// The value of this tag is the offset of the thumbnail's bytes, which belong to no entry;
// ifd1_data_start therefore looks at it separately.
constexpr std::uint16_t kThumbnailOffsetTag = 0x0201;
constexpr std::uint16_t kThumbnailLengthTag = 0x0202;
// Sub-directories are followed at most this many levels below IFD0 (Exif,
// GPS and Interoperability need two).
constexpr int kMaxDirectoryDepth = 4;

// Bytes of one value of a TIFF field type; 0 for a type this reader does not
// know (its values cannot be located).
std::uint64_t type_width(std::uint16_t type) {
  switch (type) {
    case 1:
    case 2:
    case 6:
    case 7: return 1;  // BYTE, ASCII, SBYTE, UNDEFINED
    case 3:
    case 8: return 2;  // SHORT, SSHORT
    case 4:
    case 9:
    case 11:
    case 13: return 4;  // LONG, SLONG, FLOAT, IFD
    case 5:
    case 10:
    case 12: return 8;  // RATIONAL, SRATIONAL, DOUBLE
    default: return 0;
  }
}

// Edits its own copy of a block. The u16, u32, put16 and put32 helpers do not check bounds, so
// fits() or a successful walk() must cover a position first. An object serves for one edit, since
// the result is moved out of it.
class TiffEditor {
 public:
  explicit TiffEditor(std::vector<std::uint8_t> bytes) : b_(std::move(bytes)) {}

  // The order of steps matters: walk() proves the directories lie inside the block before they are
  // read without checks, and the link to IFD1 is read before it is cleared. Bytes are changed in
  // place and at most the tail is cut, so the offsets that remain in use stay right.
  Result<std::vector<std::uint8_t>> upright_without_thumbnail() {
    if (b_.size() < 8) return fail("EXIF block too short for a TIFF header");
    if (b_[0] == 'I' && b_[1] == 'I') little_ = true;
    else if (b_[0] == 'M' && b_[1] == 'M') little_ = false;
    else return fail("EXIF block has no TIFF byte order mark");
    if (u16(2) != 42) return fail("EXIF block has a bad TIFF magic number");
    const std::uint64_t ifd0 = u32(4);

    // Everything the primary image's directories use ends at kept_end.
    std::uint64_t kept_end = 8;
    // Once this is false, kept_end may be too low, so the block is not shortened.
    bool located = true;
    if (auto walked = walk(ifd0, 0, kept_end, located); !walked) return fail(walked.error());
    const std::uint64_t count = u16(ifd0);
    // A directory is a 2-byte count, 12 bytes per entry and a 4-byte link to the next directory.
    // With IFD0 at 8 and 3 entries, the link is at 8 + 2 + 36 = 46.
    const std::uint64_t next_at = ifd0 + 2 + 12 * count;
    const std::uint64_t ifd1 = u32(next_at);

    if (auto set = set_orientation(ifd0, count); !set) return fail(set.error());
    // Clearing the link detaches IFD1 even where its bytes have to stay in the block.
    put32(next_at, 0);

    // IFD1 goes when it and its data lie wholly after the rest.
    if (ifd1 != 0 && located && ifd1 >= kept_end && ifd1 < b_.size()) {
      // IFD1 cannot have been walked before at this point, because every walked directory pushes
      // kept_end beyond its own start. Otherwise walk() would report success without checking it.
      // Starting at the depth limit, the walk checks IFD1 alone and follows none of its
      // sub-directories.
      std::uint64_t ifd1_end = 0;
      bool ifd1_located = true;
      // Its extent is read only once the walk has found it whole.
      auto walked = walk(ifd1, kMaxDirectoryDepth, ifd1_end, ifd1_located);
      // With kept_end 200, IFD1 at 260 and its data from 300, the block is cut to 200 bytes. If
      // one of its values lay at 150, the cut could take bytes others use or leave some behind, so
      // the block keeps its length.
      if (walked && ifd1_located && ifd1_data_start(ifd1) >= kept_end) b_.resize(kept_end);
    }
    return std::move(b_);
  }

 private:
  std::uint16_t u16(std::uint64_t at) const {
    return little_ ? std::uint16_t(b_[at] | b_[at + 1] << 8) : std::uint16_t(b_[at] << 8 | b_[at + 1]);
  }
  std::uint32_t u32(std::uint64_t at) const { return little_ ? le32(&b_[at]) : be32(&b_[at]); }
  // Little-endian stores 1 as 01 00, big-endian as 00 01.
  void put16(std::uint64_t at, std::uint16_t v) {
    b_[at + (little_ ? 0 : 1)] = static_cast<std::uint8_t>(v & 0xFF);
    b_[at + (little_ ? 1 : 0)] = static_cast<std::uint8_t>(v >> 8);
  }
  void put32(std::uint64_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b_[at + (little_ ? i : 3 - i)] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  // Written with a subtraction so that at + length cannot overflow.
  bool fits(std::uint64_t at, std::uint64_t length) const { return at <= b_.size() && length <= b_.size() - at; }

  // Where an entry's values sit, or none when they are in the entry itself.
  struct Values {
    std::uint64_t at, length;
  };
  Result<Values> values_of(std::uint64_t entry) const {
    const std::uint64_t width = type_width(u16(entry + 2));
    // The 64-bit product holds even 8 * 0xFFFFFFFF. An unknown type has width 0 and so gives
    // length 0.
    const std::uint64_t length = width * u32(entry + 4);
    // Values inside the entry are reported at entry + 8; callers compare against that position to
    // tell them from values stored elsewhere.
    if (length <= 4) return Values{entry + 8, length};
    const std::uint64_t at = u32(entry + 8);
    if (!fits(at, length)) return fail("EXIF value lies outside the block");
    return Values{at, length};
  }

  // Walks a directory and the sub-directories it points to (below
  // kMaxDirectoryDepth), widening `end` to everything they use; `located`
  // turns false when an entry's type leaves its values unknown. A directory
  // is walked once: a block whose links point back at a directory already
  // seen would otherwise take time that grows with its entries' power.
  Result<void> walk(std::uint64_t ifd, int depth, std::uint64_t& end, bool& located) {
    if (!walked_.insert(ifd).second) return {};
    if (!fits(ifd, 2)) return fail("EXIF directory lies outside the block");
    const std::uint64_t count = u16(ifd);
    // Covers the entries and the 4-byte link, so the reads of entries below and of the link by the
    // caller need no check of their own.
    if (!fits(ifd + 2, 12 * count + 4)) return fail("EXIF directory runs past the block");
    end = std::max(end, ifd + 2 + 12 * count + 4);
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint64_t entry = ifd + 2 + 12 * i;
      const std::uint16_t tag = u16(entry);
      // The walk goes on after an unknown type, so the remaining entries are still checked and
      // counted.
      if (type_width(u16(entry + 2)) == 0) {
        located = false;
        continue;
      }
      auto values = values_of(entry);
      if (!values) return fail(values.error());
      // Values in the entry are already covered by the directory's extent. Three RATIONALs at 100
      // take 24 bytes and move `end` to at least 124.
      if (values->at != entry + 8) end = std::max(end, values->at + values->length);
      const bool sub = tag == kExifIfdTag || tag == kGpsIfdTag || tag == kInteropIfdTag;
      // A field shorter than 4 bytes, such as a single SHORT, cannot hold a directory offset and
      // is not followed.
      if (sub && depth < kMaxDirectoryDepth && values->length >= 4) {
        if (auto walked = walk(u32(entry + 8), depth + 1, end, located); !walked) return fail(walked.error());
      }
    }
    return {};
  }

  // The first byte IFD1 uses: its directory, its values and its thumbnail.
  std::uint64_t ifd1_data_start(std::uint64_t ifd1) const {
    std::uint64_t start = ifd1;
    const std::uint64_t count = u16(ifd1);
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint64_t entry = ifd1 + 2 + 12 * i;
      auto values = values_of(entry);
      // A value may be stored before its directory: with IFD1 at 260 and a value at 240, the start
      // becomes 240.
      if (values && values->at != entry + 8) start = std::min(start, values->at);
      if (u16(entry) == kThumbnailOffsetTag && values && values->length == 4)
        start = std::min<std::uint64_t>(start, u32(entry + 8));
    }
    return start;
  }

  // Sets every Orientation entry of IFD0 to 1, in the type it already has. The tag is not added
  // where it is missing, and that counts as success.
  Result<void> set_orientation(std::uint64_t ifd0, std::uint64_t count) {
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint64_t entry = ifd0 + 2 + 12 * i;
      if (u16(entry) != kOrientationTag) continue;
      auto values = values_of(entry);
      if (!values) return fail(values.error());
      const std::uint16_t type = u16(entry + 2);
      if (values->length == 0) return fail("EXIF Orientation has no value");
      // The width written must match the type, or neighbouring bytes would change: a big-endian
      // SHORT 00 06 becomes 00 01. Only the first value is set if the entry has several.
      if (type == 3 || type == 8) put16(values->at, 1);
      else if (type == 4 || type == 9) put32(values->at, 1);
      else if (type == 1 || type == 6 || type == 7) b_[values->at] = 1;
      else return fail("EXIF Orientation has a non-integer type");
    }
    return {};
  }

  std::vector<std::uint8_t> b_;
  bool little_ = true;
  std::set<std::uint64_t> walked_;  // the directories walked so far
};

// A segment's 16-bit length includes its own two bytes, which leaves 65533 for data. Less the
// 6-byte prefix, the TIFF block can have at most 65527 bytes.
constexpr std::uint64_t kMaxSegmentData = 0xFFFF - 2;

}  // namespace

// Answers nothing for a source that is not a JPEG or has no EXIF segment; a malformed segment
// found on the way is an error. The bytes start at the TIFF header, without the prefix, as
// upright_without_thumbnail and with_exif_block take them.
Result<std::optional<std::vector<std::uint8_t>>> jpeg_exif_block(Source& source) {
  std::array<std::uint8_t, 3> head{};
  if (source.size() < head.size() || !source.read(0, head)) return std::nullopt;
  if (recognise_container(head) != Container::jpeg) return std::nullopt;
  auto block = find_in_jpeg(source);
  if (!block) return fail(block.error());
  if (!*block) return std::nullopt;
  std::vector<std::uint8_t> bytes((*block)->size);
  if (!(*block)->read(0, bytes)) return fail("EXIF block cannot be read");
  return std::optional(std::move(bytes));
}

// The editor gets a copy, so the caller's bytes stay unchanged. The result is never longer than
// the input.
Result<std::vector<std::uint8_t>> upright_without_thumbnail(std::span<const std::uint8_t> tiff) {
  return TiffEditor(std::vector<std::uint8_t>(tiff.begin(), tiff.end())).upright_without_thumbnail();
}

// Builds a new file in memory: the start marker, leading APP0 segments, the new EXIF segment, the
// other segments without old EXIF ones, then the rest byte for byte. The contents of `tiff` are
// not checked, only its size.
Result<std::string> with_exif_block(std::string_view jpeg, std::span<const std::uint8_t> tiff) {
  if (!jpeg.starts_with("\xFF\xD8")) return fail("not a JPEG file");
  if (kExifPrefix.size() + tiff.size() > kMaxSegmentData) return fail("EXIF block too large for a JPEG segment");
  const std::uint64_t length = 2 + kExifPrefix.size() + tiff.size();
  // The length is big-endian whatever the byte order of the block. A block of 100 bytes gives 2 +
  // 6 + 100 = 108, stored as 00 6C.
  std::string segment{'\xFF', '\xE1', static_cast<char>(length >> 8), static_cast<char>(length & 0xFF)};
  segment.append(kExifPrefix);
  segment.append(reinterpret_cast<const char*>(tiff.data()), tiff.size());

  std::string out(jpeg.substr(0, 2));
  bool placed = false;
  std::size_t pos = 2;
  // The segments before the scan, each checked against the data's length.
  while (pos + 4 <= jpeg.size() && static_cast<std::uint8_t>(jpeg[pos]) == 0xFF) {
    const auto code = static_cast<std::uint8_t>(jpeg[pos + 1]);
    // These codes are not followed by a segment length, so reading one would misplace everything
    // after it. The walk ends and the rest is copied from here.
    if (code == 0xDA || code == 0xD9 || code == 0xFF || code == 0x01 || (code >= 0xD0 && code <= 0xD8)) break;
    const std::size_t size =
        2 + (static_cast<std::uint8_t>(jpeg[pos + 2]) << 8 | static_cast<std::uint8_t>(jpeg[pos + 3]));
    // `size` includes the marker's two bytes, so less than 4 means a stored length below 2.
    // Passing this check also makes substr(4) below valid.
    if (size < 4 || size > jpeg.size() - pos) return fail("JPEG segment runs past the end of the file");
    const std::string_view part = jpeg.substr(pos, size);
    // APP0 holds the JFIF header, which belongs directly after the start marker, so the new
    // segment goes before the first segment of another kind.
    if (code != 0xE0 && !placed) {
      out += segment;
      placed = true;
    }
    // Every EXIF segment met here is dropped, not just the first, while APP1 segments with other
    // content are kept.
    const bool exif = code == 0xE1 && part.substr(4).starts_with(kExifPrefix);
    if (!exif) out += part;
    pos += size;
  }
  // Reached without a placement when nothing but APP0 segments, or no segment, came before the
  // stop.
  if (!placed) out += segment;
  out.append(jpeg.substr(pos));
  return out;
}

std::optional<Container> recognise_container(std::span<const std::uint8_t> head) {
  head = head.first(std::min(head.size(), kHeadBytes));
  auto starts = [&](std::string_view magic, std::size_t at = 0) {
    return head.size() >= at + magic.size() && std::memcmp(head.data() + at, magic.data(), magic.size()) == 0;
  };
  // The lengths are explicit because these signatures contain a NUL. Input shorter than a
  // signature does not match it.
  if (starts({"II*\0", 4}) || starts({"MM\0*", 4})) return Container::tiff;
  if (starts("\xFF\xD8\xFF")) return Container::jpeg;
  if (starts("\x89PNG\r\n\x1A\n")) return Container::png;
  if (starts("RIFF") && starts("WEBP", 8)) return Container::webp;
  return std::nullopt;
}

// A file of unknown kind or without an EXIF block gives Tags as constructed; errors are kept for
// unreadable files and damaged structures.
Result<Tags> read_tags(Source& source) {
  if (source.size() == 0) return Tags{};  // no container; and no empty reads
  std::vector<std::uint8_t> head(std::min<std::uint64_t>(source.size(), kHeadBytes));
  if (!source.read(0, head)) return fail("file cannot be read");
  auto container = recognise_container(head);
  if (!container) return Tags{};
  Result<std::optional<Window>> block = std::optional<Window>{};
  switch (*container) {
    // A TIFF file is itself the block, so the window spans all of it.
    case Container::tiff: block = std::optional<Window>(Window{&source, 0, source.size()}); break;
    case Container::jpeg: block = find_in_jpeg(source); break;
    case Container::png: block = find_in_png(source); break;
    case Container::webp: block = find_in_webp(source); break;
  }
  if (!block) return fail(block.error());
  if (!*block) return Tags{};
  return TiffReader(**block).tags();
}

Result<Tags> read_tags(std::span<const std::uint8_t> file_bytes) {
  psd::MemorySource source(file_bytes);
  return read_tags(source);
}

Result<Tags> read_tags(const std::filesystem::path& file) {
  auto source = psd::FileSource::open(file);
  if (!source) return fail(source.error());
  return read_tags(**source);
}

}  // namespace pelnara::base::exif
