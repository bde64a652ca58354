/*
 * Answers lookups of embedded assets, page script hashes and named raw data from tables whose
 * entries point into one shared byte blob. Assets and page hashes go through the same two-step
 * hash lookup, while raw symbols are found by a linear scan. Offsets are checked against the blob
 * size before a byte is read. Asset contents are stored Brotli-compressed and come back as a fresh
 * vector; the other blob readers return views into the blob.
 */
#include "pelnara/shell/asset_registry.hpp"

#include <brotli/decode.h>

namespace pelnara::shell {

// The tables must have been laid out with exactly this function: changing a constant or a shift
// sends names to the wrong rows. Seed 0 leaves the start value as it is, because the product is 0.
std::uint32_t registry_hash(std::uint32_t seed, std::string_view name) {
  std::uint32_t h = 0x811c9dc5u ^ (seed * 0x9e3779b1u);
  for (unsigned char c : name) h = (h ^ c) * 0x01000193u;
  h ^= h >> 16;
  h *= 0x85ebca6bu;
  h ^= h >> 13;
  h *= 0xc2b2ae35u;
  h ^= h >> 16;
  return h;
}

namespace {
template <class Row>
const Row* perfect_lookup(std::span<const Row> rows, std::span<const std::uint32_t> displacements,
                          std::string_view name) {
  // Both sizes are used as divisors below, so an empty table has to leave here.
  if (rows.empty() || displacements.empty()) return nullptr;
  // The first hash picks a bucket, and that bucket's displacement is the seed of the second hash,
  // which picks the row.
  auto bucket = registry_hash(0, name) % displacements.size();
  auto slot = registry_hash(displacements[bucket], name) % rows.size();
  const Row& row = rows[slot];
  // An unknown name also lands on some row, so only this comparison tells a hit from a miss.
  return row.name == name ? &row : nullptr;
}
}  // namespace

const AssetEntry* AssetRegistry::find(std::string_view name) const {
  return perfect_lookup(t_.assets, t_.asset_displacements, name);
}

std::optional<std::vector<std::uint8_t>> AssetRegistry::get(std::string_view name) const {
  const AssetEntry* entry = find(name);
  if (!entry || std::size_t(entry->offset) + entry->stored_size > t_.blob_size) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(entry->stored_size);
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  const std::uint8_t* next_in = t_.blob + entry->offset;
  std::size_t avail_in = entry->stored_size;
  std::uint8_t buffer[16384];
  BrotliDecoderResult result;
  // Each pass empties at most 16384 bytes into out, so 40000 plain bytes take three passes. A
  // truncated stream asks for more input, which ends the loop and is refused below.
  do {
    std::uint8_t* next_out = buffer;
    std::size_t avail_out = sizeof buffer;
    result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.insert(out.end(), buffer, next_out);
    // A stream that claims more than the recorded size is not ours.
    if (out.size() > entry->plain_size) result = BROTLI_DECODER_RESULT_ERROR;
  } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(state);
  // Input left over after a complete stream also counts as failure.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  return out;
}

std::vector<std::string> AssetRegistry::script_hashes(std::string_view name) const {
  std::vector<std::string> hashes(t_.global_hashes.begin(), t_.global_hashes.end());
  if (const PageHashes* page = perfect_lookup(t_.pages, t_.page_displacements, name)) {
    // A range that runs past the list is cut at its end.
    for (std::uint32_t i = 0; i < page->count && page->first + i < t_.page_hash_list.size(); ++i) {
      hashes.emplace_back(t_.page_hash_list[page->first + i]);
    }
  }
  return hashes;
}

std::vector<std::string_view> AssetRegistry::names() const {
  std::vector<std::string_view> out;
  for (const auto& a : t_.assets) out.push_back(a.name);
  return out;
}

std::string_view AssetRegistry::plain_bridge() const {
  if (!t_.has_plain_bridge || std::size_t(t_.plain_bridge_offset) + t_.plain_bridge_size > t_.blob_size) return {};
  // The view shares the blob's memory and must not outlive it.
  return {reinterpret_cast<const char*>(t_.blob) + t_.plain_bridge_offset, t_.plain_bridge_size};
}

std::optional<std::string_view> AssetRegistry::raw(std::string_view symbol) const {
  for (const auto& r : t_.raw) {
    // A row whose range leaves the blob is passed over and the scan goes on.
    if (r.symbol == symbol && std::size_t(r.offset) + r.size <= t_.blob_size) {
      return std::string_view(reinterpret_cast<const char*>(t_.blob) + r.offset, r.size);
    }
  }
  return std::nullopt;
}

}  // namespace pelnara::shell
