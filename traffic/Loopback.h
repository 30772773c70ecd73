#pragma once
// Loopback addresses and non-blocking sockets for the load generator. Each
// station has an address of its own (127.0.0.2, 127.0.0.3, ...), connections
// that are not listed come from 127.2.x.y, and the sender from 127.1.0.1, so
// the relay tells them apart by address as it tells workstations apart.

#include <cstdint>
#include <string>

namespace loopback {

inline constexpr const char* kSenderAddress = "127.1.0.1";
inline constexpr const char* kServerAddress = "127.0.0.1";

std::string StationAddress(int index);   // index 0 -> 127.0.0.2
std::string UnlistedAddress(int index);  // index 0 -> 127.2.0.1

// A non-blocking TCP socket bound to `local`, connecting to remote:port (the
// connect may still be in progress). Throws on failure.
int StartConnect(const std::string& local, const std::string& remote, uint16_t port);

// A non-blocking listening socket on address:0; its port in `port`.
int ListenOnFreePort(const std::string& address, uint16_t& port);

// Whether nothing listens on the port on any local address.
bool PortIsFree(uint16_t port);
// Whether a socket of this network namespace listens on the TCP port (bound
// is not enough: a relay binds before it listens).
bool Listening(uint16_t port);

// The error a non-blocking connect ended with (0: connected).
int ConnectResult(int fd);

std::string PeerAddressOf(int fd);

} // namespace loopback
