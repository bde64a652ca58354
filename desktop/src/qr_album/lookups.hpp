// The QR Album screen's cloud lookups and writes: one cloud call each, the
// reply handed back as it came.
#pragma once

namespace pelnara::qr_album {

struct Lookup {
  const char* command;
  const char* method;
  const char* path;  // get-cities/ takes the state code after it, as one path segment
  bool with_payload;
};

inline constexpr Lookup kLookups[] = {
    {"fetch_states", "GET", "get-states", false},
    {"fetch_cities", "GET", "get-cities/", false},
    {"fetch_photographers_list", "GET", "get-photographers", false},
    {"add_photographer", "POST", "add-photographer", true},
    {"fetch_music_list", "GET", "get-music", false},
    {"fetch_qr_albums", "GET", "get-albums", false},
    {"update_qr_details", "POST", "update-qr-detail", true},
};

}  // namespace pelnara::qr_album
