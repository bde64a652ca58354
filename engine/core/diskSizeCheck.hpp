// Whether the drive of a set of photos has room for their processed copies,
// with a 30 % margin. The answer is a record with texts ready for the user.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>
#include <sys/statvfs.h>

#include "json.hpp"
#include "pelnara/base/result.hpp"

namespace pelnara::engine::disk {

// Free bytes of the volume holding an absolute path.
using FreeSpaceProvider = std::function<Result<std::uint64_t>(const std::filesystem::path&)>;

// The statvfs(3) call, replaceable so that tests can present any volume.
using VolumeQuery = std::function<int(const char* path, struct statvfs* out)>;

// statvfs of the nearest existing ancestor: the blocks an ordinary user can
// still write (the reserve kept for root is no room for a job; user quotas
// are not counted).
Result<std::uint64_t> volume_free_bytes(const std::filesystem::path& path, const VolumeQuery& query = ::statvfs);

// "1.00 GB" from 1073741824 bytes up, "1024.00 MB" below; two decimals.
std::string format_size(double bytes);

// The record of the check (status "success" or "error"); fails only when the
// drive of the first path cannot be queried.
Result<Json> check_disk_space(
    const std::vector<std::filesystem::path>& paths,
    const FreeSpaceProvider& free_space = [](const std::filesystem::path& p) { return volume_free_bytes(p); });

}  // namespace pelnara::engine::disk
