#include "qr_album/create_album.hpp"

#include <charconv>

#include "pelnara/base/console.hpp"
#include "pelnara/base/crypto.hpp"
#include "pelnara/base/sqlite.hpp"
#include "qr_album/qr_db.hpp"

namespace pelnara::qr_album {

namespace sql = base::sqlite;
using Json = nlohmann::json;

namespace {

// Null counts as a wrong type here, unlike in optional_text. An empty string is accepted.
Result<std::string> required_text(const Json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end()) return fail(std::string("missing field `") + key + "`");
  if (!it->is_string()) return fail(std::string("invalid type for `") + key + "`: expected a string");
  return it->get<std::string>();
}

// Has three outcomes: an error for a wrong type, a success holding no value for null or absent,
// and a success holding the text. Callers must check the outer result before using the inner
// optional.
Result<std::optional<std::string>> optional_text(const Json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return fail(std::string("invalid type for `") + key + "`: expected a string or null");
  return std::optional<std::string>(it->get<std::string>());
}

// Keeps an absent value apart from an empty text in the database.
sql::Value text_or_null(const std::optional<std::string>& v) {
  if (!v) return nullptr;
  return *v;
}

// Texts go through a JSON dump so that quotes and line breaks inside them are escaped. An absent
// optional shows as None, a present one as Some("...").
std::string debug_rendering(const CreateAlbumPayload& p) {
  auto optional = [](const std::optional<std::string>& v) { return v ? "Some(" + Json(*v).dump() + ")" : "None"; };
  std::string sheets;
  for (const auto& s : p.inner_sheets) sheets += (sheets.empty() ? "" : ", ") + Json(s).dump();
  return "CreateAlbumPayload { photographer_id: " + optional(p.photographer_id) +
         ", client_name: " + Json(p.client_name).dump() + ", function_date: " + Json(p.function_date).dump() +
         ", function_type: " + Json(p.function_type).dump() + ", music_id: " + optional(p.music_id) +
         ", front_cover: " + Json(p.front_cover).dump() + ", back_cover: " + Json(p.back_cover).dump() +
         ", inner_sheets: [" + sheets + "] }";
}

// Each file starts with is_uploaded at 0. The lead-in tells the caller's message which kind of
// file failed.
Result<void> insert_file(sql::Connection& db, const std::string& session_id, const char* type, const std::string& path,
                         const char* lead_in) {
  auto written =
      sql::run(db, "INSERT INTO qr_upload_files (session_id, file_type, file_path, is_uploaded) VALUES (?1, ?2, ?3, 0)",
               {session_id, std::string(type), path});
  if (!written) return fail(lead_in + written.error());
  return {};
}

}  // namespace

Result<CreateAlbumPayload> parse_create_payload(const Json& value) {
  if (!value.is_object()) return fail("invalid type: expected a map");
  CreateAlbumPayload p;
  auto photographer = optional_text(value, "photographerId");
  if (!photographer) return fail(photographer.error());
  p.photographer_id = *photographer;
  // Each pair ties a JSON key to the field of p it fills. Members are checked in a fixed order, so
  // with several bad ones the error names the first in that order, not in the page's.
  for (auto [key, into] : {std::pair{"clientName", &p.client_name}, std::pair{"functionDate", &p.function_date},
                           std::pair{"functionType", &p.function_type}}) {
    auto text = required_text(value, key);
    if (!text) return fail(text.error());
    *into = *text;
  }
  auto music = optional_text(value, "musicId");
  if (!music) return fail(music.error());
  p.music_id = *music;
  for (auto [key, into] : {std::pair{"frontCover", &p.front_cover}, std::pair{"backCover", &p.back_cover}}) {
    auto text = required_text(value, key);
    if (!text) return fail(text.error());
    *into = *text;
  }
  auto sheets = value.find("innerSheets");
  if (sheets == value.end()) return fail("missing field `innerSheets`");
  if (!sheets->is_array()) return fail("invalid type for `innerSheets`: expected a sequence");
  // An empty array passes and gives an album with covers only. A single element that is not a
  // string rejects the whole record.
  for (const auto& s : *sheets) {
    if (!s.is_string()) return fail("invalid type for `innerSheets`: expected a sequence of strings");
    p.inner_sheets.push_back(s.get<std::string>());
  }
  return p;
}

// "+5" gives 5 and "-3" gives -3, while "", "+", "--5", "5 " and "3000000000" all give 1. The
// caller cannot tell a fallback from a real 1.
std::int32_t parse_function_type(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    // from_chars does not accept a leading "+", so the sign is taken off here and only a minus is
    // put back.
    digits.remove_prefix(1);
  }
  if (digits.empty()) return 1;
  for (char c : digits) {
    if (c < '0' || c > '9') return 1;
  }
  // Parsed with its sign so that the lowest 32-bit value is in range.
  const std::string signed_digits = (negative ? "-" : "") + std::string(digits);
  std::int32_t value = 0;
  auto [end, ec] = std::from_chars(signed_digits.data(), signed_digits.data() + signed_digits.size(), value);
  // Digits alone can still be out of range for 32 bits, which from_chars reports through ec.
  if (ec != std::errc() || end != signed_digits.data() + signed_digits.size()) return 1;
  return value;
}

Result<std::string> create_qr_album(const std::optional<std::filesystem::path>& app_data_dir,
                                    const CreateAlbumPayload& payload,
                                    const std::function<void(const std::string& session_id)>& start_worker) {
  base::console::out_printable("Received Album Data: " + debug_rendering(payload));
  auto db = open_qr_db(app_data_dir);
  if (!db) return fail(db.error());

  const std::string session_id = base::random_uuid_v4();
  const auto total_files = static_cast<std::int64_t>(payload.inner_sheets.size()) + 2;
  const std::int64_t is_self_creation = payload.photographer_id ? 0 : 1;

  sql::ImmediateTransaction transaction(*db);
  if (!transaction.begun()) return fail("Failed to start transaction: " + transaction.begun().error());
  auto session = sql::run(
      *db,
      "INSERT INTO qr_upload_sessions (session_id, photographer_id, is_self_creation, client_name, "
      "function_date, function_type, music_id, total_files, status) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'pending')",
      {session_id, text_or_null(payload.photographer_id), is_self_creation, payload.client_name, payload.function_date,
       std::int64_t{parse_function_type(payload.function_type)}, text_or_null(payload.music_id), total_files});
  if (!session) return fail("Failed to insert session: " + session.error());
  if (auto r = insert_file(*db, session_id, "front_cover", payload.front_cover, "Failed to insert front cover: "); !r)
    return fail(r.error());
  if (auto r = insert_file(*db, session_id, "back_cover", payload.back_cover, "Failed to insert back cover: "); !r)
    return fail(r.error());
  for (const auto& sheet : payload.inner_sheets) {
    if (auto r = insert_file(*db, session_id, "inner_sheet", sheet, "Failed to insert inner sheet: "); !r)
      return fail(r.error());
  }
  if (auto committed = transaction.commit(); !committed)
    return fail("Failed to commit transaction: " + committed.error());

  start_worker(session_id);
  return std::string(kAlbumSaved) + session_id;
}

}  // namespace pelnara::qr_album
