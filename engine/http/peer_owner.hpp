// Who is at the other end of a TCP connection made on this machine: the user
// id that owns the peer's socket, as the kernel's socket diagnostics
// (NETLINK_SOCK_DIAG, inet_diag) report it for the connection's exact local
// and remote address and port. Linux only.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace pelnara::engine::http {

class PeerOwners {
 public:
  // Opens the diagnostics socket and asks the kernel once whether it answers
  // for TCP sockets.
  PeerOwners();
  ~PeerOwners();
  PeerOwners(const PeerOwners&) = delete;
  PeerOwners& operator=(const PeerOwners&) = delete;

  // False when this kernel has no socket diagnostics for TCP; why, in
  // unavailable_reason().
  bool available() const { return fd_ >= 0; }
  const std::string& unavailable_reason() const { return reason_; }

  // The user id owning the socket at the other end of `connection`, an IPv4
  // or IPv6 TCP socket whose peer is on this machine. Nothing when the kernel
  // knows no such socket, when it has no owner any more (closed by its
  // program), or when the kernel does not answer within a second.
  // One caller at a time.
  std::optional<uid_t> owner_of_peer(int connection);

 private:
  int fd_ = -1;
  std::uint32_t sequence_ = 0;
  std::string reason_;
};

}  // namespace pelnara::engine::http
