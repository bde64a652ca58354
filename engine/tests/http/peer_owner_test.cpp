// The owner of a connection's other end, asked of the kernel for connections
// this process makes to itself.
#include "http/peer_owner.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

using pelnara::engine::http::PeerOwners;

namespace {

// A listening socket on the loopback address of `family`, a connection to
// it and the accepted end.
struct LoopbackPair {
  int listener = -1, client = -1, accepted = -1;

  explicit LoopbackPair(int family) {
    listener = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage address{};
    socklen_t length = 0;
    if (family == AF_INET) {
      auto& in = reinterpret_cast<sockaddr_in&>(address);
      in.sin_family = AF_INET;
      in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof in;
    } else {
      auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
      in6.sin6_family = AF_INET6;
      in6.sin6_addr = in6addr_loopback;
      length = sizeof in6;
    }
    auto* at = reinterpret_cast<sockaddr*>(&address);
    if (::bind(listener, at, length) != 0 || ::listen(listener, 4) != 0 || ::getsockname(listener, at, &length) != 0)
      return;
    client = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(client, at, length) != 0) return;
    accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  }
  ~LoopbackPair() {
    for (int fd : {listener, client, accepted})
      if (fd >= 0) ::close(fd);
  }
  bool ready() const { return accepted >= 0; }
};

class PeerOwnerTest : public ::testing::Test {
 protected:
  PeerOwners owners_;
  void SetUp() override {
    if (!owners_.available()) GTEST_SKIP() << "no socket diagnostics here: " << owners_.unavailable_reason();
  }
};

TEST_F(PeerOwnerTest, BothEndsOfALoopbackConnectionBelongToThisUser) {
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
    LoopbackPair pair(family);
    if (!pair.ready()) {
      ASSERT_EQ(family, AF_INET6) << "no IPv4 loopback connection";
      continue;  // a machine without IPv6 loopback
    }
    EXPECT_EQ(owners_.owner_of_peer(pair.accepted), ::geteuid());
    EXPECT_EQ(owners_.owner_of_peer(pair.client), ::geteuid());
  }
}

TEST_F(PeerOwnerTest, NoOwnerWithoutALivePeerSocket) {
  LoopbackPair pair(AF_INET);
  ASSERT_TRUE(pair.ready());
  // Closed by its program: the kernel still knows the socket, but no owner.
  ::close(pair.client);
  pair.client = -1;
  EXPECT_EQ(owners_.owner_of_peer(pair.accepted), std::nullopt);

  int local[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, local), 0);
  EXPECT_EQ(owners_.owner_of_peer(local[0]), std::nullopt);
  ::close(local[0]);
  ::close(local[1]);
  EXPECT_EQ(owners_.owner_of_peer(pair.listener), std::nullopt) << "a listening socket has no peer";
}

}  // namespace
