// The bridge signature check: every request of the desktop program carries
// X-Bridge-Nonce (a decimal integer, milliseconds since 1970) and
// X-Bridge-Signature (lower-case hex HMAC-SHA-256 of "<endpoint>:<nonce as
// sent>" under the machine-bound key). A nonce is accepted only when it is
// greater than the last accepted one and at most five minutes ahead of the
// Engine's clock, so one far-future nonce cannot lock out every later one,
// nor can a chain of nonces each five minutes ahead of the last.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pelnara/base/machine_key.hpp"

namespace pelnara::engine::decript {

inline constexpr std::string_view kHeadersMissing = "Bridge Security Headers Missing";
inline constexpr std::string_view kInvalidParameters = "Invalid Security Parameters";
inline constexpr std::string_view kOldRequest = "Duplicate/Old Request Detected";
inline constexpr std::string_view kSignatureMismatch = "Bridge Signature Mismatch";

inline constexpr std::chrono::milliseconds kMaxNonceLead = std::chrono::minutes(5);

// Where the guard reads the time, in milliseconds; tests step the wall clock.
struct BridgeClock {
  std::function<std::int64_t()> wall_ms;    // since 1970
  std::function<std::int64_t()> steady_ms;  // monotonic, from any origin
  static BridgeClock system();
};

class BridgeGuard {
 public:
  explicit BridgeGuard(const base::Key32& key, BridgeClock clock = BridgeClock::system())
      : key_(key), clock_(std::move(clock)) {}

  // Nothing when the request is accepted (its nonce is then the last
  // accepted one), otherwise the refusal reason. Refusals leave the last
  // accepted nonce as it was.
  std::optional<std::string_view> verify(const std::optional<std::string>& nonce_header,
                                         const std::optional<std::string>& signature_header,
                                         std::string_view endpoint);

  std::int64_t last_nonce() const;

 private:
  // The largest nonce accepted now; called with mutex_ held.
  std::int64_t latest_acceptable_nonce();

  const base::Key32 key_;
  const BridgeClock clock_;
  mutable std::mutex mutex_;
  std::int64_t last_nonce_ = 0;
  // The Engine's time when a request last reached the bound, and the
  // monotonic clock then.
  struct SeenTime {
    std::int64_t wall_ms;
    std::int64_t steady_ms;
  };
  std::optional<SeenTime> seen_;
};

// A decimal integer with optional surrounding blanks and sign, within int64.
std::optional<std::int64_t> parse_nonce(std::string_view text);

// The process-wide guard, over the machine-bound key derived on first use.
// The key is never written anywhere.
BridgeGuard& guard();

// Sets up the process-wide guard; called once at start-up.
void load();

}  // namespace pelnara::engine::decript
