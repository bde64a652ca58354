// Strict, canonical standard Base64 (RFC 4648 alphabet with padding).
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pelnara/base/result.hpp"

namespace pelnara::base {

std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);

// Accepts only canonical text: length a multiple of four, padding only at the
// end, no white space, unused bits of the last symbol zero.
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace pelnara::base
