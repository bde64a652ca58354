// create_qr_album: one upload session with a row per image file, written in
// one transaction; the album's upload worker is started after the commit.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pelnara/base/result.hpp"

namespace pelnara::qr_album {

struct CreateAlbumPayload {
  std::optional<std::string> photographer_id;
  std::string client_name;
  std::string function_date;
  std::string function_type;
  std::optional<std::string> music_id;
  std::string front_cover;
  std::string back_cover;
  std::vector<std::string> inner_sheets;
};

// The page's record: the required members present and of their types, the
// optional ones text, null or absent; unknown members ignored. The error
// names the member.
Result<CreateAlbumPayload> parse_create_payload(const nlohmann::json& value);

// `functionType` as a signed 32-bit decimal ("+" or "-" then digits only);
// 1 for anything else.
std::int32_t parse_function_type(std::string_view text);

inline constexpr const char* kAlbumSaved = "Album saved successfully with Session ID: ";

// Stores the album and calls start_worker with the new session id after the
// commit; answers kAlbumSaved followed by that id.
Result<std::string> create_qr_album(const std::optional<std::filesystem::path>& app_data_dir,
                                    const CreateAlbumPayload& payload,
                                    const std::function<void(const std::string& session_id)>& start_worker);

}  // namespace pelnara::qr_album
