// The four tables both programs share in the one database file. The Engine
// runs this text to create whatever is missing; the desktop's statements on
// these tables are checked against it by its tests.
#pragma once

namespace pelnara::base {

inline constexpr const char* kSharedSchema = R"sql(
CREATE TABLE IF NOT EXISTS projects (
  id TEXT PRIMARY KEY,
  name TEXT,
  date TEXT,
  type TEXT,
  "limit" INTEGER,
  status TEXT,
  payment_status INTEGER DEFAULT 0
);
CREATE TABLE IF NOT EXISTS upload_history (
  project_id TEXT,
  file_key TEXT,
  status TEXT,
  UNIQUE (project_id, file_key)
);
CREATE TABLE IF NOT EXISTS file_uploads_v4 (
  project_id TEXT,
  full_path TEXT,
  file_name TEXT,
  folder_path TEXT,
  file_size INTEGER,
  s3_path TEXT,
  status TEXT,
  is_favorite INTEGER DEFAULT 0,
  selected INTEGER DEFAULT 0,
  comment INTEGER DEFAULT '',
  is_synced INTEGER DEFAULT 0,
  UNIQUE (project_id, full_path)
);
CREATE TABLE IF NOT EXISTS sync_metadata (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  last_sync_timestamp TEXT NOT NULL
);
INSERT OR IGNORE INTO sync_metadata (id, last_sync_timestamp) VALUES (1, '1970-01-01T00:00:00Z');
)sql";

}  // namespace pelnara::base
