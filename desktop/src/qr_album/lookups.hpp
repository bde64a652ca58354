// The QR Album screen's cloud lookups and writes: one cloud call each, the
// reply handed back as it came.
#pragma once
#include <string>
#include <string_view>

namespace pelnara::qr_album {

struct Lookup {
  const char* command;
  const char* method;
  const char* path;  // get-cities/ takes the state code after it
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

// One path segment: characters outside RFC 3986's path characters
// (unreserved, sub-delims, ":" and "@") percent-encoded, the rest as they
// are, so a state code such as MH passes unchanged and none can reach
// another path.
std::string path_segment(std::string_view text);

}  // namespace pelnara::qr_album
