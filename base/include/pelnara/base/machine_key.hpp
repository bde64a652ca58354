// The machine-bound key shared by the desktop program and the Engine.
#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace pelnara::base {

using Key32 = std::array<std::uint8_t, 32>;

// The machine identifier: the content of the machine-id file with trailing
// NULs and then surrounding Unicode white space removed, case unchanged; the
// built-in fallback identifier when the file cannot be read or
// is empty after trimming. Bytes that are not UTF-8 become U+FFFD.
std::string machine_identifier(const std::filesystem::path& machine_id_file = "/etc/machine-id");

// SHA-256 of identifier followed directly by the built-in salt.
Key32 derive_key_from_identifier(std::string_view identifier);

// derive_key_from_identifier(machine_identifier()), computed afresh per call.
Key32 derive_key();

}  // namespace pelnara::base
