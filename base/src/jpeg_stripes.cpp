#include "jpeg_stripes.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <jerror.h>
#include <jpeglib.h>
// For the entropy encoder's interface, which libjpeg has kept since its
// first releases: the first pass counts the blocks it codes.
#include <jpegint.h>

#include "pelnara/base/file_io.hpp"
#include "pelnara/base/jpeg_errors.hpp"

namespace pelnara::base::detail {

namespace {

// With all sampling factors at 1 an MCU is a single block per component, so one MCU row is 8 pixel
// rows.
constexpr int kBlock = 8;
// Stripes start at multiples of 8 MCU rows, so the restart markers libjpeg
// numbers from 0 in each stripe are already those of the joined scan.
constexpr int kRestartCycle = 8;

// Zig-zag position -> natural (row-major) index of an 8x8 block.
constexpr std::array<int, 64> kZigzag = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                         12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                         35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                         58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Symbol counts of the four tables: luminance DC and AC, chrominance DC and AC.
struct Frequencies {
  // Symbols are bytes, 0 to 255; slot 256 is left for the reserved code point that optimal_table
  // adds.
  long counts[4][257];
};

// bits[n] is the number of codes of length n, with bits[0] unused, and values lists the symbols
// from shortest code to longest. The arrays match those of JHUFF_TBL, so recode_stripe can copy
// them whole.
struct HuffmanSpec {
  UINT8 bits[17];
  UINT8 values[256];
};

// A JPEG made in memory: malloc'ed by the destination below, freed here.
struct Encoded {
  unsigned char* data = nullptr;
  std::size_t size = 0;
  Encoded() = default;
  Encoded(const Encoded&) = delete;
  Encoded& operator=(const Encoded&) = delete;
  Encoded(Encoded&& o) noexcept : data(o.data), size(o.size) { o.data = nullptr, o.size = 0; }
  // Swapping hands the old buffer to the source, which frees it when destroyed. Assigning a
  // temporary Encoded therefore releases the memory at the end of that statement.
  Encoded& operator=(Encoded&& o) noexcept {
    std::swap(data, o.data);
    std::swap(size, o.size);
    return *this;
  }
  ~Encoded() { std::free(data); }
};

// A growing buffer that always knows its one allocation, so a failed encode
// frees it (libjpeg's own memory destination may leave a freed pointer).
struct MemoryDestination {
  // First member, so that the callbacks can cast libjpeg's dest pointer back to this struct.
  jpeg_destination_mgr manager;
  unsigned char* data;
  std::size_t capacity;
};

constexpr std::size_t kFirstCapacity = 1 << 20;

void memory_start(j_compress_ptr c) {
  auto* dest = reinterpret_cast<MemoryDestination*>(c->dest);
  dest->data = static_cast<unsigned char*>(std::malloc(kFirstCapacity));
  if (dest->data == nullptr) {
    c->err->msg_code = JERR_OUT_OF_MEMORY;
    c->err->error_exit(reinterpret_cast<j_common_ptr>(c));
  }
  dest->capacity = kFirstCapacity;
  dest->manager.next_output_byte = dest->data;
  dest->manager.free_in_buffer = dest->capacity;
}

boolean memory_grow(j_compress_ptr c) {
  auto* dest = reinterpret_cast<MemoryDestination*>(c->dest);
  // On failure realloc leaves the old block valid and dest->data still points at it, so the
  // caller's setjmp branch can free it.
  auto* grown = static_cast<unsigned char*>(std::realloc(dest->data, dest->capacity * 2));
  if (grown == nullptr) {
    c->err->msg_code = JERR_OUT_OF_MEMORY;
    c->err->error_exit(reinterpret_cast<j_common_ptr>(c));
  }
  dest->data = grown;
  // libjpeg calls this when the buffer is full, so writing resumes at the old capacity: a full 1
  // MiB becomes 2 MiB with the second half free. The capacity is doubled last because these lines
  // need its old value.
  dest->manager.next_output_byte = grown + dest->capacity;
  dest->manager.free_in_buffer = dest->capacity;
  dest->capacity *= 2;
  return TRUE;
}

// Nothing to flush: take_memory works out the final length.
void memory_end(j_compress_ptr) {}

void use_memory(jpeg_compress_struct& c, MemoryDestination& dest) {
  // Clears data as well, so a fault before memory_start has allocated frees a null pointer.
  dest = {};
  dest.manager.init_destination = memory_start;
  dest.manager.empty_output_buffer = memory_grow;
  dest.manager.term_destination = memory_end;
  c.dest = &dest.manager;
}

// Passes ownership to out. Call it only after the last libjpeg call that can fault, since the
// setjmp branches free dest.data themselves.
void take_memory(MemoryDestination& dest, Encoded* out) {
  out->data = dest.data;
  out->size = dest.capacity - dest.manager.free_in_buffer;
  dest.data = nullptr;
}

// Has to run after jpeg_set_defaults, which would reset these fields. They must match
// encode_jpeg's settings for both paths to give the same coefficients.
void set_common(jpeg_compress_struct& c, int quality) {
  jpeg_set_quality(&c, quality, TRUE);
  for (int i = 0; i < 3; ++i) c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
  c.dct_method = JDCT_ISLOW;
}

int magnitude_bits(int value) { return static_cast<int>(std::bit_width(static_cast<unsigned>(std::abs(value)))); }

// The non-zero coefficients of a block in zig-zag order, bit k for position k.
std::uint64_t nonzero_mask(const JCOEF* zigzagged) {
#if defined(__SSE2__)
  std::uint64_t mask = 0;
  const __m128i zero = _mm_setzero_si128();
  for (int k = 0; k < 64; k += 16) {
    // Saturating to bytes keeps zero zero and every other value non-zero.
    const __m128i bytes = _mm_packs_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(zigzagged + k)),
                                          _mm_loadu_si128(reinterpret_cast<const __m128i*>(zigzagged + k + 8)));
    const auto zeros = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, zero)));
    mask |= static_cast<std::uint64_t>(~zeros & 0xFFFFu) << k;
  }
  return mask;
#else
  std::uint64_t mask = 0;
  for (int k = 0; k < 64; ++k) mask |= static_cast<std::uint64_t>(zigzagged[k] != 0) << k;
  return mask;
#endif
}

// Counts the symbols the final scan will code: DC differences restart at
// every MCU row, as the restart markers make them. The AC symbols come from
// the set bits of the non-zero mask, the zero runs from the distances
// between them, so no branch depends on whether a coefficient is zero.
void count_block(const JCOEF* block, int& last_dc, long* dc, long* ac) {
  ++dc[magnitude_bits(block[0] - last_dc)];
  last_dc = block[0];
  JCOEF zigzagged[64];
  for (int k = 0; k < 64; ++k) zigzagged[k] = block[kZigzag[k]];
  std::uint64_t nonzero = nonzero_mask(zigzagged) & ~std::uint64_t{1};
  int previous = 0;  // the position of the last non-zero coefficient coded
  while (nonzero != 0) {
    const int k = std::countr_zero(nonzero);
    nonzero &= nonzero - 1;
    const int run = k - previous - 1;
    ac[0xF0] += run >> 4;  // a ZRL for every 16 zeros
    ++ac[((run & 15) << 4) + magnitude_bits(zigzagged[k])];
    previous = k;
  }
  if (previous != 63) ++ac[0];  // the end of block
}

// Counts the blocks as libjpeg hands them to its Huffman encoder, so the
// coefficients are never read back for it. The encoder keeps its own state
// behind cinfo->entropy; only its encode_mcu is wrapped.
struct BlockCounter {
  Frequencies* freq;
  boolean (*encode_mcu)(j_compress_ptr, JBLOCKROW*);
  int last_dc[MAX_COMPS_IN_SCAN];
  JDIMENSION column;
};

boolean count_and_encode_mcu(j_compress_ptr c, JBLOCKROW* mcu) {
  auto* counter = static_cast<BlockCounter*>(c->client_data);
  if (counter->column == c->MCUs_per_row) {
    std::fill(std::begin(counter->last_dc), std::end(counter->last_dc), 0);
    counter->column = 0;
  }
  ++counter->column;
  for (int b = 0; b < c->blocks_in_MCU; ++b) {
    const int ci = c->MCU_membership[b];
    const bool luminance = c->cur_comp_info[ci]->component_index == 0;
    count_block(mcu[b][0], counter->last_dc[ci], counter->freq->counts[luminance ? 0 : 2],
                counter->freq->counts[luminance ? 1 : 3]);
  }
  // The memory destination never suspends, so every MCU comes here once.
  return counter->encode_mcu(c, mcu);
}

// The libjpeg calls live in plain functions holding no C++ objects, so the
// jump back from a fault skips no destructor.

// A stripe of RGB rows as a plain JPEG with the standard tables, the symbols
// of the final scan counted on the way: only its coefficients are used,
// which are those of the one-thread encode.
bool compress_stripe(const std::uint8_t* rgb, int width, int rows, int quality, Encoded* out, Frequencies* freq,
                     char* message) {
  jpeg_compress_struct c{};
  BlockCounter counter{freq, nullptr, {}, 0};
  JpegError error{};
  MemoryDestination dest{};
  install_jpeg_errors(*reinterpret_cast<jpeg_common_struct*>(&c), error);
  if (setjmp(error.jump)) {
    jpeg_destroy_compress(&c);
    std::free(dest.data);
    std::snprintf(message, JMSG_LENGTH_MAX, "%s", error.message);
    return false;
  }
  jpeg_create_compress(&c);
  use_memory(c, dest);
  c.image_width = static_cast<JDIMENSION>(width);
  c.image_height = static_cast<JDIMENSION>(rows);
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  set_common(c, quality);
  c.write_JFIF_header = FALSE;
  jpeg_start_compress(&c, TRUE);
  counter.encode_mcu = c.entropy->encode_mcu;
  c.client_data = &counter;
  c.entropy->encode_mcu = count_and_encode_mcu;
  const std::size_t stride = static_cast<std::size_t>(width) * 3;
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(rgb + stride * c.next_scanline);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  take_memory(dest, out);
  return true;
}

// The stripe's coefficients coded again with the image's tables, a restart
// marker before every MCU row but its first.
bool recode_stripe(const Encoded& stripe, const HuffmanSpec* tables, const JpegSettings* settings, Encoded* out,
                   char* message) {
  jpeg_decompress_struct d{};
  jpeg_compress_struct c{};
  JpegError error{};  // one manager and one jump for both objects
  MemoryDestination dest{};
  install_jpeg_errors(*reinterpret_cast<jpeg_common_struct*>(&d), error);
  // Shares the manager installed on d, so a fault in either object reaches the same jump.
  c.err = d.err;
  if (setjmp(error.jump)) {
    jpeg_destroy_compress(&c);
    jpeg_destroy_decompress(&d);
    std::free(dest.data);
    std::snprintf(message, JMSG_LENGTH_MAX, "%s", error.message);
    return false;
  }
  jpeg_create_decompress(&d);
  jpeg_create_compress(&c);
  jpeg_mem_src(&d, stripe.data, static_cast<unsigned long>(stripe.size));
  jpeg_read_header(&d, TRUE);
  jvirt_barray_ptr* arrays = jpeg_read_coefficients(&d);
  // Also applies libjpeg's defaults, which allocate the standard Huffman tables. The slots below
  // exist only after this call, and the settings that follow would be lost before it.
  jpeg_copy_critical_parameters(&d, &c);
  JHUFF_TBL* slots[4] = {c.dc_huff_tbl_ptrs[0], c.ac_huff_tbl_ptrs[0], c.dc_huff_tbl_ptrs[1], c.ac_huff_tbl_ptrs[1]};
  for (int t = 0; t < 4; ++t) {
    std::memcpy(slots[t]->bits, tables[t].bits, sizeof tables[t].bits);
    std::memcpy(slots[t]->huffval, tables[t].values, sizeof tables[t].values);
    // Makes libjpeg write the table into the header, where the joined file needs it.
    slots[t]->sent_table = FALSE;
  }
  // Otherwise libjpeg would derive separate tables for each stripe, and the first stripe's header
  // would not fit the rest.
  c.optimize_coding = FALSE;
  // Resets DC prediction at every MCU row. count_block's totals assume this, and it lets a
  // stripe's data follow another's without depending on it.
  c.restart_in_rows = 1;
  c.write_JFIF_header = TRUE;
  c.write_Adobe_marker = FALSE;
  if (settings->density) {
    c.density_unit = 1;
    c.X_density = static_cast<UINT16>(std::clamp(settings->density->horizontal_dpi + 0.5, 1.0, 65535.0));
    c.Y_density = static_cast<UINT16>(std::clamp(settings->density->vertical_dpi + 0.5, 1.0, 65535.0));
  } else {
    c.density_unit = 0;
    c.X_density = 1;
    c.Y_density = 1;
  }
  use_memory(c, dest);
  // This only prepares the output; the coefficients are coded in jpeg_finish_compress. They belong
  // to d, so d must not be finished or destroyed before that.
  jpeg_write_coefficients(&c, arrays);
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  take_memory(dest, out);
  return true;
}

// Optimal code lengths limited to 16 bits, with one code point held back so
// no code is all ones (the JPEG standard's Annex K procedure).
HuffmanSpec optimal_table(const long* counts) {
  constexpr int kMaxLength = 32;
  long freq[257];
  std::copy(counts, counts + 257, freq);
  // The reserved symbol takes part with the lowest possible count, so that it ends up with one of
  // the longest codes.
  freq[256] = 1;
  int codesize[257] = {};
  int others[257];
  std::fill(std::begin(others), std::end(others), -1);
  // Each turn merges the two rarest groups, adding one bit to the code of every member; others
  // chains the members of a group. Ties go to the higher index, which favours 256 for the longest
  // code. With counts 5 and 2 for symbols 0 and 1, 256 first joins 1, then both join 0, giving
  // lengths 1, 2 and 2.
  for (;;) {
    int c1 = -1, c2 = -1;
    long v1 = 1000000000L, v2 = 1000000000L;
    for (int i = 0; i <= 256; ++i)
      if (freq[i] != 0 && freq[i] <= v1) v1 = freq[i], c1 = i;
    for (int i = 0; i <= 256; ++i)
      if (freq[i] != 0 && freq[i] <= v2 && i != c1) v2 = freq[i], c2 = i;
    if (c2 < 0) break;
    freq[c1] += freq[c2];
    freq[c2] = 0;
    ++codesize[c1];
    while (others[c1] >= 0) c1 = others[c1], ++codesize[c1];
    others[c1] = c2;
    ++codesize[c2];
    while (others[c2] >= 0) c2 = others[c2], ++codesize[c2];
  }
  int bits[kMaxLength + 1] = {};
  for (int i = 0; i <= 256; ++i)
    if (codesize[i] != 0) ++bits[std::min(codesize[i], kMaxLength)];
  // Takes two codes of the excess length: one moves up to their shared prefix, the other pairs
  // with a shorter code that is pushed one bit down. Two codes of 17 bits and one of 15 become
  // three of 16, filling the same code space.
  for (int i = kMaxLength; i > 16; --i) {
    while (bits[i] > 0) {
      int j = i - 2;
      while (bits[j] == 0) --j;
      bits[i] -= 2;
      bits[i - 1] += 1;
      bits[j + 1] += 2;
      bits[j] -= 1;
    }
  }
  int longest = 16;
  while (bits[longest] == 0) --longest;
  // In the example above, one of the two 2-bit codes goes, leaving 0 and 10 in use and 11
  // unassigned.
  bits[longest] -= 1;  // the held-back code point
  HuffmanSpec spec{};
  for (int i = 1; i <= 16; ++i) spec.bits[i] = static_cast<UINT8>(bits[i]);
  int p = 0;
  // codesize still holds the lengths from before the 16-bit limit, so the loop runs past 16. Only
  // the order matters here, and symbol 256 is left out.
  for (int length = 1; length <= kMaxLength; ++length)
    for (int symbol = 0; symbol < 256; ++symbol)
      if (codesize[symbol] == length) spec.values[p++] = static_cast<UINT8>(symbol);
  return spec;
}

// Offsets from the start of the stripe's bytes. A height_at of 0 means no frame header has been
// seen, since the start marker occupies that position.
struct Layout {
  std::size_t header_end = 0;  // the first byte of entropy-coded data
  std::size_t height_at = 0;   // the frame's height field
  std::size_t data_end = 0;    // the EOI marker
};

// Where a stripe's entropy-coded data lies; libjpeg wrote the stripe, so the
// markers are its own, but every length is still checked.
Result<Layout> layout_of(const Encoded& e) {
  const unsigned char* b = e.data;
  const std::size_t n = e.size;
  if (n < 4 || b[0] != 0xFF || b[1] != 0xD8 || b[n - 2] != 0xFF || b[n - 1] != 0xD9)
    return fail("JPEG stripe without its start or end marker");
  Layout out;
  out.data_end = n - 2;
  std::size_t p = 2;
  while (p + 4 <= n) {
    if (b[p] != 0xFF) return fail("JPEG stripe with data between its markers");
    const unsigned marker = b[p + 1];
    // The length counts its own two bytes but not the marker's, so a segment of length 67 advances
    // p by 69.
    const std::size_t length = (static_cast<std::size_t>(b[p + 2]) << 8) | b[p + 3];
    if (length < 2 || p + 2 + length > n) return fail("JPEG stripe with a marker past its end");
    if (marker == 0xC0) {
      if (length < 8) return fail("JPEG stripe with a short frame header");
      // Marker, length and one precision byte come before the height: 2 + 2 + 1 = 5.
      out.height_at = p + 5;
    }
    p += 2 + length;
    if (marker == 0xDA) {
      if (out.height_at == 0) return fail("JPEG stripe without a baseline frame header");
      out.header_end = p;
      return out;
    }
  }
  return fail("JPEG stripe without a scan");
}

}  // namespace

Result<void> encode_jpeg_stripes(std::uint32_t width, std::uint32_t height, const RowFeed& rgb_rows,
                                 const JpegSettings& settings, int fd) {
  if (width == 0 || height == 0 || width > JPEG_MAX_DIMENSION || height > JPEG_MAX_DIMENSION)
    return fail("Image size out of range for JPEG");
  const unsigned threads = std::max(1u, settings.threads);
  // One restart cycle a stripe: short stripes keep the threads evenly busy
  // to the end of each pass and hold little memory each while in flight.
  const std::uint32_t per_stripe = kRestartCycle;
  const std::uint32_t stripe_rows = per_stripe * kBlock;
  const std::uint32_t stripes = (height + stripe_rows - 1) / stripe_rows;
  const std::size_t stride = static_cast<std::size_t>(width) * 3;
  auto rows_in = [&](std::uint32_t s) { return std::min(stripe_rows, height - s * stripe_rows); };

  struct Counted {
    Encoded stripe;
    Frequencies freq{};
    std::string error;
  };
  auto count = [&](std::vector<std::uint8_t> rgb, std::uint32_t rows) {
    Counted out;
    char message[JMSG_LENGTH_MAX] = {};
    if (!compress_stripe(rgb.data(), static_cast<int>(width), static_cast<int>(rows), settings.quality, &out.stripe,
                         &out.freq, message))
      out.error = message;
    return out;
  };

  // First pass: the rows are read in order here while the threads code the
  // stripes already read.
  std::vector<std::future<Counted>> counting;
  std::vector<Counted> counted;
  counted.reserve(stripes);
  auto collect_oldest = [&] {
    counted.push_back(counting[counted.size()].get());
    return counted.back().error.empty();
  };
  Result<void> feed_result;
  for (std::uint32_t s = 0; s < stripes && feed_result; ++s) {
    const std::uint32_t rows = rows_in(s);
    std::vector<std::uint8_t> rgb(stride * rows);
    for (std::uint32_t y = 0; y < rows && feed_result; ++y)
      feed_result = rgb_rows(std::span(rgb).subspan(stride * y, stride));
    if (!feed_result) break;
    if (counting.size() - counted.size() >= threads && !collect_oldest()) break;
    counting.push_back(std::async(std::launch::async, count, std::move(rgb), rows));
  }
  while (counted.size() < counting.size()) collect_oldest();
  if (!feed_result) return fail(feed_result.error());
  for (const auto& c : counted)
    if (!c.error.empty()) return fail(c.error);

  Frequencies total{};
  for (const auto& c : counted)
    for (int t = 0; t < 4; ++t)
      for (int i = 0; i < 257; ++i) total.counts[t][i] += c.freq.counts[t][i];
  std::array<HuffmanSpec, 4> tables;
  for (int t = 0; t < 4; ++t) tables[t] = optimal_table(total.counts[t]);

  // Second pass: each stripe recoded with the image's tables, written in
  // order as soon as it and those before it are done.
  struct Recoded {
    Encoded bytes;
    std::string error;
  };
  auto recode = [&](std::uint32_t s) {
    Recoded out;
    char message[JMSG_LENGTH_MAX] = {};
    if (!recode_stripe(counted[s].stripe, tables.data(), &settings, &out.bytes, message)) out.error = message;
    return out;
  };
  std::vector<std::future<Recoded>> recoding;
  std::uint32_t launched = 0;
  for (std::uint32_t s = 0; s < stripes; ++s) {
    while (launched < stripes && launched < s + threads)
      recoding.push_back(std::async(std::launch::async, recode, launched++));
    Recoded done = recoding[s].get();
    counted[s].stripe = Encoded();
    auto failed = [&](std::string text) -> Result<void> {
      for (std::uint32_t rest = s + 1; rest < launched; ++rest) recoding[rest].wait();
      return fail(std::move(text));
    };
    if (!done.error.empty()) return failed(done.error);
    auto layout = layout_of(done.bytes);
    if (!layout) return failed(layout.error());
    const auto* b = reinterpret_cast<const char*>(done.bytes.data);
    std::string_view data(b + layout->header_end, layout->data_end - layout->header_end);
    if (s == 0) {
      std::string header(b, layout->header_end);
      header[layout->height_at] = static_cast<char>(height >> 8);
      header[layout->height_at + 1] = static_cast<char>(height & 0xFF);
      if (auto w = write_all(fd, header); !w) return failed(w.error());
    }
    if (auto w = write_all(fd, data); !w) return failed(w.error());
    const std::uint32_t last_row = s * per_stripe + (rows_in(s) + kBlock - 1) / kBlock - 1;
    const char marker[2] = {static_cast<char>(0xFF),
                            static_cast<char>(s + 1 < stripes ? 0xD0 + last_row % kRestartCycle : 0xD9)};
    if (auto w = write_all(fd, std::string_view(marker, 2)); !w) return failed(w.error());
  }
  return {};
}

}  // namespace pelnara::base::detail
