// The managed state shared by the desktop back end's commands and tasks.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "pelnara/shell/plugin.hpp"

namespace pelnara::app {

// A value behind a lock of its own. Holders copy out or store; they never
// keep the lock across a wait or a network call.
template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  // Takes the value out, leaving a default one.
  T take() {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, T{});
  }
  std::mutex& mutex() const { return mutex_; }
  T& value_locked() { return value_; }  // only while holding mutex()

 private:
  mutable std::mutex mutex_;
  T value_{};
};

using ScrambledToken = std::optional<std::vector<std::uint8_t>>;

struct AppState {
  Guarded<ScrambledToken> access_token;   // scramble_token bytes; nothing = no session
  Guarded<ScrambledToken> refresh_token;
  Guarded<std::optional<std::string>> server_public_key;  // PEM
  Guarded<std::optional<nlohmann::json>> cached_sizes;
  Guarded<std::optional<nlohmann::json>> user_profile;
  Guarded<std::uint16_t> engine_port;  // 0 until the Engine announces its port

  // Both token locks at once (loading at start, sign-out): the access-token
  // lock is taken first and released last.
  template <class F>
  void with_both_tokens(F f) {
    std::lock_guard access(access_token.mutex());
    std::lock_guard refresh(refresh_token.mutex());
    f(access_token.value_locked(), refresh_token.value_locked());
  }
};

struct EngineState {
  Guarded<std::shared_ptr<shell::ChildProcess>> child;  // the Engine's process
};

struct ExportState {
  Guarded<std::optional<nlohmann::json>> queue;  // the pending album export queue
};

// Wakes the upload-sync worker. A wake-up given while nobody waits is kept,
// so the next wait ends at once; several such wake-ups count as one.
class Notifier {
 public:
  void notify_one();
  void wait();
  // True when woken, false when the time ran out.
  bool wait_for(std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool permit_ = false;
};

struct SyncTrigger {
  std::shared_ptr<Notifier> notifier;
};

}  // namespace pelnara::app
