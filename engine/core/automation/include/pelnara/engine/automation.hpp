// Late-bound automation of a running program, in place of COM Automation.
//
// The class registry is a folder holding one Unix-domain socket per
// registered class name. A peer that serves such a socket is the running
// object of that class. Each request is one line of JSON and is answered by
// one line of JSON:
//   {"get": "FullName"}                         read a property
//   {"call": "DoJavaScript", "arg": "<text>"}   call a method with a text
//   -> {"ok": <value>}  or  {"error": "<text>"}
// No socket means the program is not running.
#pragma once
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "pelnara/base/result.hpp"

namespace pelnara::engine::automation {

// $PELNARA_AUTOMATION_DIR when set and not empty; otherwise
// $XDG_RUNTIME_DIR/pelnara-automation; otherwise
// <temp folder>/pelnara-automation-<uid>.
std::filesystem::path registry_folder();

// Prepares the calling thread for automation calls: makes sure the registry
// folder exists (created private, 0700, with its parents) so that a peer
// started later can register in it. Nothing else is bound to the thread, so
// a thread that has already initialised may call it again.
Result<void> initialise();

// Names of the sockets in the registry folder, sorted; empty when the folder
// is missing or unreadable.
std::vector<std::string> registered_class_names();

struct Limits {
  // Longest answer line accepted, newline excluded.
  std::size_t max_answer_bytes = 16u << 20;
  // A property read gives up after this long; a method call waits for its
  // answer however long the peer takes (a script may show a dialog).
  std::chrono::milliseconds property_timeout{10000};
};

// The running object of one class: the peer process that served its socket
// when it was attached. Every request opens its own connection, so calls from
// several threads run side by side, as the peer allows. Once the socket is
// replaced or served by another process, the object is stale and every
// request fails.
class Object {
 public:
  const std::string& class_name() const { return class_name_; }
  pid_t peer_pid() const { return peer_pid_; }

  Result<nlohmann::json> get(std::string_view property) const;
  Result<nlohmann::json> call(std::string_view method, std::string_view arg) const;

 private:
  friend Result<std::shared_ptr<const Object>> attach_active_object(std::string_view, const Limits&);
  Result<nlohmann::json> request(const nlohmann::json& message, std::chrono::milliseconds timeout) const;

  std::string class_name_;
  std::filesystem::path socket_path_;
  Limits limits_;
  pid_t peer_pid_ = 0;
  dev_t socket_device_ = 0;
  ino_t socket_inode_ = 0;
  long long socket_changed_ns_ = 0;
};

// Attaches to the running object of a class name; never starts anything.
// The peer must run as the same user.
Result<std::shared_ptr<const Object>> attach_active_object(std::string_view class_name, const Limits& limits = {});

}  // namespace pelnara::engine::automation
