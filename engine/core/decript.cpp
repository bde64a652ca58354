#include "decript.hpp"

#include <algorithm>
#include <charconv>

#include "pelnara/base/crypto.hpp"
#include "pelnara/base/text.hpp"

namespace pelnara::engine::decript {

BridgeGuard& guard() {
  static BridgeGuard instance(base::derive_key());
  return instance;
}

BridgeClock BridgeClock::system() {
  using namespace std::chrono;
  return {[] { return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count(); },
          [] { return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count(); }};
}

std::optional<std::int64_t> parse_nonce(std::string_view text) {
  text = base::trim_ascii(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parse the magnitude as unsigned so that INT64_MIN fits too.
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (negative) {
    if (magnitude > static_cast<std::uint64_t>(INT64_MAX) + 1) return std::nullopt;
    return static_cast<std::int64_t>(0 - magnitude);
  }
  if (magnitude > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

std::optional<std::string_view> BridgeGuard::verify(const std::optional<std::string>& nonce_header,
                                                    const std::optional<std::string>& signature_header,
                                                    std::string_view endpoint) {
  // Header values arrive with their surrounding blanks already removed by
  // HTTP parsing rules; trim again so a value of blanks counts as empty.
  std::string_view nonce_text = nonce_header ? base::trim_ascii(*nonce_header) : std::string_view{};
  std::string_view signature = signature_header ? base::trim_ascii(*signature_header) : std::string_view{};
  if (nonce_text.empty() || signature.empty()) return kHeadersMissing;

  auto nonce = parse_nonce(nonce_text);
  if (!nonce) return kInvalidParameters;
  bool ascii = true;
  for (char c : signature) ascii = ascii && static_cast<unsigned char>(c) < 0x80;

  std::string message;
  message.reserve(endpoint.size() + 1 + nonce_text.size());
  message.append(endpoint).append(":").append(nonce_text);
  const std::string expected = base::hmac_sha256_hex(key_, base::as_bytes(message));

  // Compare-and-store of the nonce is one critical section, so two requests
  // can never both be accepted with the same nonce.
  std::lock_guard lock(mutex_);
  if (*nonce <= last_nonce_) return kOldRequest;
  if (*nonce > latest_acceptable_nonce()) return kInvalidParameters;
  if (!ascii) return kInvalidParameters;
  if (!base::constant_time_equal(expected, signature)) return kSignatureMismatch;
  last_nonce_ = *nonce;
  return std::nullopt;
}

// "Now" is the later of the wall clock and the last wall clock this guard saw
// carried forward by the monotonic time since: a wall clock stepped back
// while the desktop keeps counting on from its last nonce never refuses it.
// Only the Engine's own clocks move it, never a nonce, so accepted requests
// cannot walk the bound ahead.
std::int64_t BridgeGuard::latest_acceptable_nonce() {
  const std::int64_t wall = clock_.wall_ms();
  const std::int64_t steady = clock_.steady_ms();
  std::int64_t now = wall;
  if (seen_) {
    const std::int64_t since = std::max<std::int64_t>(0, steady - seen_->steady_ms);
    now = std::max(now, seen_->wall_ms + since);
  }
  seen_ = SeenTime{now, steady};
  return now + kMaxNonceLead.count();
}

std::int64_t BridgeGuard::last_nonce() const {
  std::lock_guard lock(mutex_);
  return last_nonce_;
}

void load() { (void)guard(); }

}  // namespace pelnara::engine::decript
