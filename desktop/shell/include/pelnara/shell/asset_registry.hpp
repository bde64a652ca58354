// The embedded asset registry: constant perfect-hash tables over one blob of
// Brotli streams, generated at build time by tools/pack_assets.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelnara::shell {

struct AssetEntry {
  std::string_view name;
  std::uint32_t offset;
  std::uint32_t stored_size;
  std::uint32_t plain_size;
};

struct PageHashes {
  std::string_view name;
  std::uint32_t first;
  std::uint32_t count;
};

// A file kept uncompressed in the blob (configuration, icon).
struct RawResource {
  std::string_view symbol;
  std::uint32_t offset;
  std::uint32_t size;
};

struct RegistryTables {
  const std::uint8_t* blob;
  std::size_t blob_size;
  std::span<const AssetEntry> assets;  // indexed by slot
  std::span<const std::uint32_t> asset_displacements;
  std::span<const std::string_view> global_hashes;
  std::span<const PageHashes> pages;  // indexed by slot
  std::span<const std::uint32_t> page_displacements;
  std::span<const std::string_view> page_hash_list;
  std::span<const RawResource> raw;
  bool has_plain_bridge;
  std::uint32_t plain_bridge_offset;
  std::uint32_t plain_bridge_size;
};

// The perfect hash shared with the generator (tools/pack_assets/perfect_hash.mjs).
std::uint32_t registry_hash(std::uint32_t seed, std::string_view name);

class AssetRegistry {
 public:
  explicit AssetRegistry(const RegistryTables& tables) : t_(tables) {}

  // The decompressed bytes, or nothing when the name is absent or its stream
  // does not decode.
  std::optional<std::vector<std::uint8_t>> get(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  // Global hashes followed by the page's own inline-script hashes.
  std::vector<std::string> script_hashes(std::string_view name) const;
  std::span<const std::string_view> global_hashes() const { return t_.global_hashes; }
  std::vector<std::string_view> names() const;
  // The uncompressed copy of /bridge.js (empty when the pages have none).
  std::string_view plain_bridge() const;
  std::optional<std::string_view> raw(std::string_view symbol) const;

 private:
  const AssetEntry* find(std::string_view name) const;
  const RegistryTables& t_;
};

}  // namespace pelnara::shell
