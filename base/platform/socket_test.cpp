/*
 * Tests the loopback socket helpers against the real kernel. A listener and a client exchange
 * bytes. A second listener on a taken port fails with an address-in-use error, whose text and
 * debug forms are both checked. A peer that closes with a reset makes sending and receiving return
 * errors rather than raise a signal. Each test opens its own listener outside the engine's port
 * range and connects to the port that local_endpoint reports for it.
 */
#include "base/platform/socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "base/test_support/ports.h"

namespace platform {
namespace {

// Listeners of these tests take ports outside the engine's range, where
// engines of other tests come and go, so that only their own clients reach them.
using test_support::listen_outside_engine_ports;

// Reads the descriptor flags with F_GETFD; true when FD_CLOEXEC is set, so the socket is not
// inherited by a program the process starts with exec.
bool close_on_exec(const Socket& s) {
  return (::fcntl(s.fd(), F_GETFD) & FD_CLOEXEC) != 0;
}

TEST(Socket, LoopbackListenerAcceptsAndExchangesBytes) {
  auto listener = listen_outside_engine_ports(16);
  ASSERT_TRUE(listener) << listener.error().text();
  auto where = local_endpoint(*listener);
  ASSERT_TRUE(where);
  EXPECT_EQ(where->address, "127.0.0.1");
  EXPECT_TRUE(close_on_exec(*listener));

  auto client = connect_loopback(where->port);
  ASSERT_TRUE(client) << client.error().text();
  auto accepted = accept_connection(*listener);
  ASSERT_TRUE(accepted) << accepted.error().text();
  EXPECT_TRUE(close_on_exec(accepted->socket));
  EXPECT_EQ(accepted->peer.address, "127.0.0.1");
  EXPECT_EQ(accepted->peer.to_string(), "127.0.0.1:" + std::to_string(accepted->peer.port));
  ASSERT_TRUE(set_nodelay(accepted->socket));

  ASSERT_TRUE(send_all(*client, "hello"));
  // Ending the client's sending side lets the receive loop below see a zero-byte read once "hello"
  // is consumed, instead of blocking for more.
  shutdown_send(*client);
  std::string got;
  // Three bytes force several reads: "hello" needs at least two (3 + 2), so the loop checks that
  // partial counts are appended in order.
  char buffer[3];
  for (;;) {
    auto n = receive_some(accepted->socket, buffer);
    ASSERT_TRUE(n);
    // A zero count is the orderly end that shutdown_send produced.
    if (*n == 0) break;
    got.append(buffer, *n);
  }
  EXPECT_EQ(got, "hello");
}

TEST(Socket, SecondListenerOnAPortIsAddressInUse) {
  auto first = listen_outside_engine_ports(1);
  ASSERT_TRUE(first);
  auto second = listen_loopback(local_endpoint(*first)->port, 1);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().address_in_use());
  EXPECT_EQ(second.error().text(), "Address already in use (os error 98)");
  EXPECT_EQ(second.error().debug(),
            "SocketError { code: 98, message: \"Address already in use\" }");
}

TEST(Socket, SendingToAVanishedPeerFailsWithoutASignal) {
  struct sigaction current {};
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &current), 0);
  // With SIGPIPE at its default action, a send that raised the signal would kill the test process
  // instead of letting it pass.
  ASSERT_EQ(current.sa_handler, SIG_DFL) << "the test needs SIGPIPE at its default (fatal) action";

  auto listener = listen_outside_engine_ports(1);
  ASSERT_TRUE(listener);
  auto client = connect_loopback(local_endpoint(*listener)->port);
  ASSERT_TRUE(client);
  auto accepted = accept_connection(*listener);
  ASSERT_TRUE(accepted);
  ASSERT_TRUE(set_reset_on_close(*client));
  client->close();

  const std::string chunk(64 * 1024, 'x');
  std::expected<void, SocketError> sent;
  // The first sends can still succeed into kernel buffers, so up to 100 chunks of 64 KiB (6.4 MiB)
  // are sent; a default-constructed `sent` holds a value, and the loop stops at the first error.
  for (int i = 0; i < 100 && sent; ++i) sent = send_all(accepted->socket, chunk);
  ASSERT_FALSE(sent);
  // Either EPIPE or ECONNRESET is accepted as the failing send's code.
  EXPECT_TRUE(sent.error().code == EPIPE || sent.error().code == ECONNRESET) << sent.error().text();
}

TEST(Socket, ReceiveOnAResetConnectionIsAnError) {
  auto listener = listen_outside_engine_ports(1);
  auto client = connect_loopback(local_endpoint(*listener)->port);
  auto accepted = accept_connection(*listener);
  ASSERT_TRUE(accepted);
  ASSERT_TRUE(set_reset_on_close(*client));
  client->close();
  char buffer[16];
  // After the reset, receiving reports ECONNRESET instead of the zero count of an orderly end.
  auto n = receive_some(accepted->socket, buffer);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().code, ECONNRESET);
}

}  // namespace
}  // namespace platform
