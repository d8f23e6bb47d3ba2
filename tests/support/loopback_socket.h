// Raw TCP on loopback, for fakes and load clients that must control every
// byte a peer sees (relays, slow senders, malformed requests).
#pragma once

#include <string_view>

namespace manless::testing {

// A connected socket to 127.0.0.1:port, or -1.
int ConnectLoopback(int port);
// Sends all of `data` (short writes retried); false when the peer is gone.
bool SendAll(int fd, std::string_view data);

}  // namespace manless::testing
