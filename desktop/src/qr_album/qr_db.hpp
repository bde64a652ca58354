// The QR album tables of the shared database file: one upload session per
// album and one row per image file. Only the desktop program opens them.
#pragma once
#include <filesystem>
#include <optional>

#include "pelnara/base/result.hpp"
#include "pelnara/base/sqlite.hpp"

namespace pelnara::qr_album {

// Opens pelnara_studio.db in the application-data folder (created when
// missing) and makes sure of both QR tables; an older session table gets its
// album_id column. Every step opens its own connection and closes it.
Result<base::sqlite::Connection> open_qr_db(const std::optional<std::filesystem::path>& app_data_dir);

}  // namespace pelnara::qr_album
