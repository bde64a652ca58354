#include "peer_owner.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pelnara::engine::http {

namespace {

struct DiagRequest {
  nlmsghdr header;
  inet_diag_req_v2 body;
};

DiagRequest tcp_request(std::uint8_t family, std::uint32_t sequence, std::uint16_t flags) {
  DiagRequest r{};
  r.header.nlmsg_len = sizeof r;
  r.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  r.header.nlmsg_flags = NLM_F_REQUEST | flags;
  r.header.nlmsg_seq = sequence;
  r.body.sdiag_family = family;
  r.body.sdiag_protocol = IPPROTO_TCP;
  r.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  r.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return r;
}

bool send_to_kernel(int fd, const DiagRequest& request) {
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t n;
  do {
    n = ::sendto(fd, &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof request);
}

// What the kernel answered to the request numbered `sequence`.
struct Answer {
  enum { Record, Done, Error, Silent } kind = Silent;
  inet_diag_msg record{};
  int error = 0;
};

// Reads until the kernel's answer to `sequence`; answers to earlier requests
// (one that timed out, the rest of a dump) are passed over.
Answer receive_answer(int fd, std::uint32_t sequence) {
  alignas(nlmsghdr) char buffer[16384];
  for (;;) {
    sockaddr_nl from{};
    socklen_t from_length = sizeof from;
    ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    if (from.nl_pid != 0) continue;  // only the kernel answers
    auto length = static_cast<unsigned>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, length); h = NLMSG_NEXT(h, length)) {
      if (h->nlmsg_seq != sequence) continue;
      Answer answer;
      if (h->nlmsg_type == NLMSG_ERROR) {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return {};
        answer.kind = Answer::Error;
        answer.error = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
      } else if (h->nlmsg_type == NLMSG_DONE) {
        answer.kind = Answer::Done;
      } else if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY && h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        answer.kind = Answer::Record;
        std::memcpy(&answer.record, NLMSG_DATA(h), sizeof answer.record);
      } else {
        continue;
      }
      return answer;
    }
  }
}

// The address and port of one end of a connection in the kernel's form.
bool fill_end(const sockaddr_storage& address, __be16& port, __be32 (&host)[4]) {
  if (address.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    port = in.sin_port;
    host[0] = in.sin_addr.s_addr;
    return true;
  }
  if (address.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    port = in6.sin6_port;
    std::memcpy(host, &in6.sin6_addr, sizeof host);
    return true;
  }
  return false;
}

}  // namespace

PeerOwners::PeerOwners() {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) {
    reason_ = std::strerror(errno);
    return;
  }
  timeval timeout{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  // The socket may open while the kernel has no TCP part for it: a listing
  // of listening sockets then ends in an error instead of records.
  auto probe = tcp_request(AF_INET, ++sequence_, NLM_F_DUMP);
  probe.body.idiag_states = 1U << TCP_LISTEN;
  Answer answer;
  if (send_to_kernel(fd, probe)) answer = receive_answer(fd, sequence_);
  if (answer.kind == Answer::Record || answer.kind == Answer::Done) {
    fd_ = fd;
    return;
  }
  reason_ = answer.kind == Answer::Error ? std::strerror(answer.error) : "no answer from the kernel";
  ::close(fd);
}

PeerOwners::~PeerOwners() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<uid_t> PeerOwners::owner_of_peer(int connection) {
  if (fd_ < 0) return std::nullopt;
  sockaddr_storage local{}, remote{};
  socklen_t local_length = sizeof local, remote_length = sizeof remote;
  if (::getsockname(connection, reinterpret_cast<sockaddr*>(&local), &local_length) != 0 ||
      ::getpeername(connection, reinterpret_cast<sockaddr*>(&remote), &remote_length) != 0 ||
      local.ss_family != remote.ss_family)
    return std::nullopt;
  // The peer's socket: its source is our remote end, its destination ours.
  auto request = tcp_request(static_cast<std::uint8_t>(local.ss_family), ++sequence_, 0);
  request.body.idiag_states = ~0U;
  if (!fill_end(remote, request.body.id.idiag_sport, request.body.id.idiag_src) ||
      !fill_end(local, request.body.id.idiag_dport, request.body.id.idiag_dst))
    return std::nullopt;
  if (!send_to_kernel(fd_, request)) return std::nullopt;
  Answer answer = receive_answer(fd_, sequence_);
  if (answer.kind != Answer::Record) return std::nullopt;
  const auto& found = answer.record.id;
  if (found.idiag_sport != request.body.id.idiag_sport || found.idiag_dport != request.body.id.idiag_dport)
    return std::nullopt;
  // A socket its program has closed (or one in TIME-WAIT) has no inode and
  // no owner to compare; some kernels report root for it.
  if (answer.record.idiag_inode == 0) return std::nullopt;
  return static_cast<uid_t>(answer.record.idiag_uid);
}

}  // namespace pelnara::engine::http
