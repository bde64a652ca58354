// The shared database: its file in the application-data folder and the
// schema of the four tables the Engine owns. Both programs open the same
// file; the Engine creates the tables.
#pragma once
#include <chrono>
#include <filesystem>
#include <string>

#include "pelnara/base/result.hpp"
#include "pelnara/base/sqlite.hpp"

namespace pelnara::engine::db {

inline constexpr std::chrono::milliseconds kBusyTimeout{5000};

// The database file's path; creates its folder (and missing parents) first.
Result<std::filesystem::path> get_db_path();

// Opens a connection to the database after making sure of the schema on it
// (see init_db); the one connection of an operation.
Result<base::sqlite::Connection> open_initialized(std::chrono::milliseconds busy_timeout = kBusyTimeout);

// Creates the missing tables and the sync_metadata seed row; existing tables
// and rows stay as they are. Runs at start-up and before every operation, so
// a table dropped while the Engine runs comes back at the next operation.
Result<std::filesystem::path> init_db();

}  // namespace pelnara::engine::db
