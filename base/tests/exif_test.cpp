/*
 * Builds small TIFF, JPEG, PNG and WebP files in memory and checks how EXIF blocks are found,
 * read, made upright and put back. The put and append helpers write into tiff, whose block the
 * container builders wrap, so a test can vary byte order, container and damage separately. Many
 * damage cases patch a fixed offset in a built block, so a change to a builder's layout must be
 * followed there. Reading has three outcomes: a value, success without an orientation, or a fault.
 */
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pelnara/base/exif.hpp"
#include "pelnara/testing/camera_exif.hpp"
#include "pelnara/testing/temp_folder.hpp"

namespace pelnara::base::exif {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Appends the low 16 bits of v: 42 becomes 2A 00 when little, 00 2A when big.
void put16(Bytes& b, std::uint32_t v, bool little) {
  if (little) {
    b.push_back(v & 0xFF), b.push_back(v >> 8 & 0xFF);
  } else {
    b.push_back(v >> 8 & 0xFF), b.push_back(v & 0xFF);
  }
}
// Splits v into halves and orders them like the bytes, so 8 becomes 08 00 00 00 or 00 00 00 08.
void put32(Bytes& b, std::uint32_t v, bool little) {
  if (little) {
    put16(b, v & 0xFFFF, true), put16(b, v >> 16, true);
  } else {
    put16(b, v >> 16, false), put16(b, v & 0xFFFF, false);
  }
}
void put_be32(Bytes& b, std::uint32_t v) { put32(b, v, false); }
void append(Bytes& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }
void append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

// One 12-byte directory entry. count is written as given and isn't checked against value, which
// lets a test describe an entry whose count and bytes disagree.
struct Entry {
  std::uint16_t tag, type;
  std::uint32_t count;
  Bytes value;  // at most 4 bytes inline, else stored after the directory
};

// A TIFF block whose first directory holds the entries (values as given,
// already in the block's byte order).
Bytes tiff(bool little, const std::vector<Entry>& entries) {
  Bytes b;
  append(b, little ? "II" : "MM");
  put16(b, 42, little);
  put32(b, 8, little);
  put16(b, static_cast<std::uint32_t>(entries.size()), little);
  // Offset of the first byte after the directory: 8 for the header, 2 for the entry count, 12 per
  // entry and 4 for the link to the next directory. Two entries give 38.
  std::uint32_t outside = 8 + 2 + 12 * static_cast<std::uint32_t>(entries.size()) + 4;
  Bytes tail;
  for (const auto& e : entries) {
    put16(b, e.tag, little);
    put16(b, e.type, little);
    put32(b, e.count, little);
    if (e.value.size() <= 4) {
      // Short values sit at the start of the field in both byte orders, with zeros behind them: a
      // big-endian SHORT 6 is 00 06 00 00.
      Bytes v = e.value;
      v.resize(4);
      append(b, v);
    } else {
      // The field holds an offset from the start of the block. The tail's size so far is added, so
      // several long values follow one another.
      put32(b, outside + static_cast<std::uint32_t>(tail.size()), little);
      append(tail, e.value);
    }
  }
  put32(b, 0, little);  // no next directory
  append(b, tail);
  return b;
}

Bytes value16(std::uint32_t v, bool little) {
  Bytes b;
  put16(b, v, little);
  return b;
}

Bytes orientation_block(std::uint32_t value, bool little = false) {
  // Both values fit in their entries, so the block has no tail and is 38 bytes long. The text
  // entry in front makes the reader step past another tag to reach Orientation.
  return tiff(little, {{0x010F, 2, 4, {'C', 'a', 'm', 0}}, {0x0112, 3, 1, value16(value, little)}});
}

Bytes jpeg_with(const Bytes& block) {
  Bytes b{0xFF, 0xD8};
  Bytes app0{0xFF, 0xE0, 0x00, 0x10};
  // The segment length 0x10 is these 14 bytes plus the length field's own two. The explicit 14
  // keeps the NULs inside the literal.
  append(app0, std::string_view("JFIF\0\1\1\0\0\1\0\1\0\0", 14));
  append(b, app0);
  Bytes app1{0xFF, 0xE1};
  // The length counts its own two bytes and the six of the Exif prefix: a 38-byte block gives 46.
  // JPEG lengths are big-endian whatever the block's own order is.
  put16(app1, static_cast<std::uint32_t>(block.size() + 8), false);
  append(app1, std::string_view("Exif\0\0", 6));
  append(app1, block);
  append(b, app1);
  append(b, Bytes{0xFF, 0xDA, 0x00, 0x02, 0x11, 0x22, 0xFF, 0xD9});
  return b;
}

void png_chunk(Bytes& b, std::string_view type, const Bytes& data) {
  put_be32(b, static_cast<std::uint32_t>(data.size()));
  append(b, type);
  append(b, data);
  put_be32(b, 0);  // the reader does not check CRCs
}

Bytes png_with(const Bytes& block) {
  Bytes b;
  append(b, "\x89PNG\r\n\x1A\n");
  // The contents of IHDR and IDAT are filler. eXIf comes after IDAT, so a reader that stopped at
  // the image data would miss it.
  png_chunk(b, "IHDR", Bytes(13, 1));
  png_chunk(b, "IDAT", Bytes(5, 0));
  png_chunk(b, "eXIf", block);
  png_chunk(b, "IEND", {});
  return b;
}

Bytes webp_with(const Bytes& block, bool jpeg_prefix) {
  Bytes chunks;
  append(chunks, "VP8L");
  // RIFF sizes leave out the pad byte, so 5 is followed by six bytes. A reader that ignored the
  // padding would look for the next chunk one byte too early.
  put32(chunks, 5, true);
  append(chunks, Bytes{0x2F, 0, 0, 0, 0, 0});  // odd size, one pad byte
  append(chunks, "EXIF");
  Bytes data;
  if (jpeg_prefix) append(data, std::string_view("Exif\0\0", 6));
  append(data, block);
  put32(chunks, static_cast<std::uint32_t>(data.size()), true);
  append(chunks, data);
  Bytes b;
  append(b, "RIFF");
  // The RIFF size covers "WEBP" and the chunks, but not the first eight bytes.
  put32(b, static_cast<std::uint32_t>(chunks.size() + 4), true);
  append(b, "WEBP");
  append(b, chunks);
  return b;
}

TEST(Exif, RecognisesContainersByTheirFirstBytes) {
  struct Case {
    Bytes head;
    std::optional<Container> expected;
  } cases[] = {
      {{'I', 'I', 42, 0}, Container::tiff},
      {{'M', 'M', 0, 42}, Container::tiff},
      {{0xFF, 0xD8, 0xFF, 0xE0}, Container::jpeg},
      {{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}, Container::png},
      {{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P'}, Container::webp},
      {{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'}, std::nullopt},
      {{0xFF, 0xD8}, std::nullopt},
      {{}, std::nullopt},
  };
  // The WAVE case shows that "RIFF" alone doesn't settle the container, and the two-byte case that
  // FF D8 alone is too short.
  for (const auto& c : cases) EXPECT_EQ(recognise_container(c.head), c.expected);
}

TEST(Exif, FindsTheOrientationInEveryContainer) {
  for (std::uint32_t value : {1u, 6u, 8u}) {
    for (bool little : {true, false}) {
      const Bytes block = orientation_block(value, little);
      struct Case {
        const char* what;
        Bytes file;
      } cases[] = {
          {"tiff", block},
          {"jpeg", jpeg_with(block)},
          {"png", png_with(block)},
          {"webp", webp_with(block, false)},
          {"webp with the JPEG prefix", webp_with(block, true)},
      };
      for (const auto& c : cases) {
        // The same block goes into every container, so a difference between the cases points at
        // the container code.
        auto tags = read_tags(c.file);
        ASSERT_TRUE(tags) << c.what << ": " << tags.error();
        EXPECT_EQ(tags->orientation, value) << c.what << (little ? " II" : " MM");
      }
    }
  }
}

TEST(Exif, ReadsTheFirstValueOfAnyIntegerType) {
  const bool le = true;
  struct Case {
    const char* what;
    Entry entry;
    std::uint32_t expected;
  } cases[] = {
      {"BYTE", {0x0112, 1, 1, {7}}, 7},
      {"LONG", {0x0112, 4, 1, {3, 0, 0, 0}}, 3},
      {"two SHORTs inline", {0x0112, 3, 2, {5, 0, 9, 0}}, 5},
      {"three SHORTs outside the entry", {0x0112, 3, 3, {2, 0, 4, 0, 6, 0}}, 2},
      {"SSHORT -1 read unsigned", {0x0112, 8, 1, {0xFF, 0xFF}}, 65535},
  };
  for (const auto& c : cases) {
    // Three SHORTs take six bytes, so tiff moves them behind the directory to offset 8 + 2 + 12 +
    // 4 = 26. The other cases stay inside the entry.
    auto tags = read_tags(tiff(le, {c.entry}));
    ASSERT_TRUE(tags) << c.what << ": " << tags.error();
    EXPECT_EQ(tags->orientation, c.expected) << c.what;
  }
}

TEST(Exif, FilesWithoutABlockOrTagAnswerEmptyTags) {
  Bytes plain_jpeg{0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x02, 0xFF, 0xD9};
  Bytes png_without;
  append(png_without, "\x89PNG\r\n\x1A\n");
  png_chunk(png_without, "IEND", {});
  // The length 8 covers its own two bytes, "http" and the closing FF D9, so the segment ends
  // exactly at the end of the file.
  Bytes jpeg_with_other_app1{0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x08};
  append(jpeg_with_other_app1, "http");
  append(jpeg_with_other_app1, Bytes{0xFF, 0xD9});
  struct Case {
    const char* what;
    Bytes file;
  } cases[] = {
      {"text", {'h', 'e', 'l', 'l', 'o'}}, {"empty", {}},
      {"jpeg without APP1", plain_jpeg},   {"jpeg whose APP1 is not EXIF", jpeg_with_other_app1},
      {"png without eXIf", png_without},   {"block without Orientation", tiff(true, {{0x010F, 2, 2, {'A', 0}}})},
  };
  for (const auto& c : cases) {
    auto tags = read_tags(c.file);
    ASSERT_TRUE(tags) << c.what << ": " << tags.error();
    // Having no orientation is a normal answer, so the read must succeed and leave the value
    // empty.
    EXPECT_FALSE(tags->orientation) << c.what;
  }
}

TEST(Exif, BrokenStructuresAnswerAFaultNotACrash) {
  Bytes far_directory = orientation_block(6, true);
  // Bytes 4 to 7 hold the offset of the first directory, here 0x7FFFFFF0.
  far_directory[4] = 0xF0, far_directory[5] = 0xFF, far_directory[6] = 0xFF, far_directory[7] = 0x7F;
  Bytes too_many_entries = orientation_block(6, true);
  // Bytes 8 and 9 are the entry count. 65535 entries would need 786420 bytes.
  too_many_entries[8] = 0xFF, too_many_entries[9] = 0xFF;
  Bytes far_value = tiff(true, {{0x0112, 3, 4, {1, 0, 2, 0, 3, 0, 4, 0}}});
  // Four SHORTs take eight bytes, so the entry holds an offset. It starts eight bytes into the
  // entry, after tag, type and count.
  far_value[8 + 2 + 8] = 0xFF, far_value[8 + 2 + 9] = 0xFF, far_value[8 + 2 + 10] = 0xFF;  // offset 0x00FFFFFF
  Bytes app1_past_end = jpeg_with(orientation_block(6));
  app1_past_end[22] = 0xFF, app1_past_end[23] = 0xFF;  // APP1 length, after SOI and the 18-byte APP0
  Bytes png_chunk_past_end = png_with(orientation_block(3));
  // Byte 8 is the top byte of the first chunk's length, right after the signature: 13 becomes
  // 0x7F00000D.
  png_chunk_past_end[8] = 0x7F;
  Bytes bad_magic = orientation_block(6, true);
  bad_magic[2] = 43;
  struct Case {
    const char* what;
    Bytes file;
  } cases[] = {
      {"directory offset past the block", far_directory},
      {"entry count past the block", too_many_entries},
      {"value offset past the block", far_value},
      {"APP1 length past the file", app1_past_end},
      {"PNG chunk length past the file", png_chunk_past_end},
      {"bad TIFF magic inside a JPEG", jpeg_with(bad_magic)},
      {"float Orientation", tiff(true, {{0x0112, 11, 1, {0, 0, 0x80, 0x3F}}})},
      {"Orientation without values", tiff(true, {{0x0112, 3, 0, {}}})},
  };
  for (const auto& c : cases) EXPECT_FALSE(read_tags(c.file)) << c.what;
  // Alone, the same bytes are no TIFF file at all.
  EXPECT_EQ(read_tags(bad_magic)->orientation, std::nullopt);
  // Every truncation of a valid file ends in tags or a fault, never beyond it.
  const Bytes whole = jpeg_with(orientation_block(6));
  // The results are dropped because a prefix may give either answer, depending on where the cut
  // falls.
  for (std::size_t n = 0; n < whole.size(); ++n) (void)read_tags(std::span(whole.data(), n));
}

TEST(Exif, ReadsAFileFromDisk) {
  pelnara::testing::TempFolder temp;
  auto path = temp.path() / "IMG_0001 Strand.jpg";
  const Bytes file = jpeg_with(orientation_block(5));
  // The temporary stream closes at the end of this statement, so the data is in the file before
  // read_tags opens it.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
  auto tags = read_tags(path);
  // Done before the assertion, which leaves the test when it fails.
  std::filesystem::remove(path);
  ASSERT_TRUE(tags) << tags.error();
  EXPECT_EQ(tags->orientation, 5u);
  // A file that can't be opened is a fault, unlike one without EXIF data.
  EXPECT_FALSE(read_tags(std::filesystem::path("/nonexistent/pelnara.jpg")));
}

// The block's IFD0 link to the next directory.
std::uint32_t next_directory(const Bytes& block) {
  const bool little = block[0] == 'I';
  auto u16 = [&](std::size_t at) { return little ? block[at] | block[at + 1] << 8 : block[at] << 8 | block[at + 1]; };
  // Takes the first directory to start at offset 8, as it does in blocks from tiff. With two
  // entries the link is at 34.
  const std::size_t link = 8 + 2 + 12 * static_cast<std::size_t>(u16(8));
  std::uint32_t v = 0;
  // i counts from the lowest byte up, which is the first byte in a little-endian block and the
  // last in a big-endian one.
  for (int i = 0; i < 4; ++i) v |= std::uint32_t(block[link + (little ? i : 3 - i)]) << (8 * i);
  return v;
}

TEST(ExifCarry, TheBlockIsMadeUprightAndLosesItsThumbnail) {
  for (bool little : {true, false}) {
    for (bool thumbnail_last : {true, false}) {
      SCOPED_TRACE(std::string(little ? "II" : "MM") + (thumbnail_last ? " thumbnail last" : " thumbnail inside"));
      testing::CameraExif camera;
      camera.little_endian = little;
      camera.thumbnail_last = thumbnail_last;
      // 604 bytes between JPEG start and end markers, large enough for the size check below to
      // tell whether the thumbnail was cut off.
      camera.thumbnail = std::string("\xff\xd8", 2) + std::string(600, 'T') + "\xff\xd9";
      const Bytes original = testing::camera_exif_block(camera);
      auto upright = upright_without_thumbnail(original);
      ASSERT_TRUE(upright) << upright.error();
      EXPECT_EQ(read_tags(*upright)->orientation, 1u);
      // A zero link ends the chain, so readers no longer reach the thumbnail's directory even
      // where its bytes stay in place.
      EXPECT_EQ(next_directory(*upright), 0u);
      // Cut off only where nothing else follows it; otherwise the same bytes.
      EXPECT_EQ(upright->size() < original.size() - 600, thumbnail_last) << upright->size();
      if (!thumbnail_last) EXPECT_EQ(upright->size(), original.size());
      // Inside a JPEG the block reads the same.
      const std::string jpeg("\xff\xd8\xff\xe0\x00\x04JF\xff\xda scan", 15);
      auto carried = with_exif_block(jpeg, *upright);
      ASSERT_TRUE(carried) << carried.error();
      // The first eight bytes are the start marker and the six-byte APP0 segment. The new APP1
      // must come directly after them and before the scan.
      EXPECT_TRUE(carried->starts_with(jpeg.substr(0, 8) + "\xff\xe1"));
      EXPECT_TRUE(carried->ends_with("\xff\xda scan"));
      psd::MemorySource source(std::span(reinterpret_cast<const std::uint8_t*>(carried->data()), carried->size()));
      auto block = jpeg_exif_block(source);
      // Two checks: that reading succeeded, and that it found a block.
      ASSERT_TRUE(block && *block);
      EXPECT_EQ(**block, *upright);
    }
  }
}

TEST(ExifCarry, BrokenBlocksAreRefusedWithAText) {
  const Bytes good = testing::camera_exif_block(testing::CameraExif{});
  // Changes one byte in a copy, so a case carries a single fault and good stays usable for the
  // next.
  auto with = [&](std::size_t at, std::uint8_t value) {
    Bytes b = good;
    b[at] = value;
    return b;
  };
  // The offsets count on a little-endian block with its directory at 8. Byte 7 is then the top
  // byte of the directory offset, byte 9 that of the entry count, and byte 21 that of the first
  // entry's value offset.
  const std::pair<const char*, Bytes> cases[] = {
      {"too short", Bytes(good.begin(), good.begin() + 6)},
      {"no byte order", with(0, 'X')},
      {"IFD0 outside", with(7, 0x7f)},
      {"entry count past the block", with(9, 0x70)},
      {"value offset outside", with(8 + 2 + 8 + 3, 0x7f)},  // Make's value
      {"IFD0 cut short", Bytes(good.begin(), good.begin() + 40)},
  };
  for (const auto& [what, block] : cases) EXPECT_FALSE(upright_without_thumbnail(block)) << what;
  EXPECT_FALSE(with_exif_block("not a jpeg", good));
  EXPECT_FALSE(with_exif_block(std::string_view("\xff\xd8\xff\xe0\x7f\x00", 6), good)) << "segment past the end";
  // A segment length has 16 bits and also counts its own two bytes and the six-byte prefix, which
  // leaves at most 65527 for the block.
  EXPECT_FALSE(with_exif_block("\xff\xd8", Bytes(70000, 0))) << "too large for one segment";
}

// Links that point back or past the end: refused or carried, never read
// outside the block, and each directory walked once.
TEST(ExifCarry, HostileLinksAreWalkedOnceAndWithinTheBlock) {
  Bytes good = testing::camera_exif_block(testing::CameraExif{});
  auto le16 = [](const Bytes& b, std::size_t at) { return std::size_t(b[at] | b[at + 1] << 8); };
  auto le32 = [](const Bytes& b, std::size_t at) {
    return std::size_t(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | std::size_t(b[at + 3]) << 24);
  };
  // Overwrites four bytes in place, unlike the function of the same name outside, which appends.
  auto put32 = [](Bytes& b, std::size_t at, std::size_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = std::uint8_t(v >> (8 * i));
  };
  // IFD1 two bytes before the end of the block: its entries are not there.
  const std::size_t ifd0 = le32(good, 4);
  Bytes late = good;
  // The link follows the last entry, at 2 + 12 * count from the start of the directory. Its target
  // leaves just the two bytes of an entry count before the block ends.
  put32(late, ifd0 + 2 + 12 * le16(good, ifd0), late.size() - 2);
  auto carried = upright_without_thumbnail(late);
  ASSERT_TRUE(carried) << carried.error();
  EXPECT_EQ(read_tags(*carried)->orientation, 1u);

  // IFD0 of 2000 Exif-directory links to itself.
  constexpr std::size_t kLinks = 2000;
  Bytes loop = {'I', 'I', 42, 0, 8, 0, 0, 0};
  // 8 + 2 + 24000 + 4 = 24014 bytes. The zero fill also leaves the link to the next directory at
  // 0.
  loop.resize(8 + 2 + 12 * kLinks + 4, 0);
  // 2000 is 0x07D0, stored as D0 07.
  loop[8] = kLinks & 0xFF;
  loop[9] = kLinks >> 8;
  for (std::size_t i = 0; i < kLinks; ++i) {
    const std::size_t entry = 10 + 12 * i;
    // The tag 0x8769, low byte first.
    loop[entry] = 0x69;
    loop[entry + 1] = 0x87;
    loop[entry + 2] = 4;  // LONG
    loop[entry + 4] = 1;  // one value: the offset of IFD0
    loop[entry + 8] = 8;
  }
  // Every entry leads back to the directory that holds it. A walk that didn't remember visited
  // directories would branch 2000 ways at each level and not come to an end.
  auto looped = upright_without_thumbnail(loop);
  ASSERT_TRUE(looped) << looped.error();
  // There is no thumbnail to cut off, so the size stays the same.
  EXPECT_EQ(looped->size(), loop.size());
}

}  // namespace
}  // namespace pelnara::base::exif
