#pragma once
// Loopback addresses and non-blocking sockets for the load generator. Each
// station has an address of its own (127.0.0.2, 127.0.0.3, ...), connections
// that are not listed come from 127.2.x.y, and the sender from 127.1.0.1, so
// the relay tells them apart by address as it tells workstations apart.

#include <cstdint>
#include <netinet/in.h>
#include <string>
#include <vector>

namespace loopback {

inline constexpr const char* kSenderAddress = "127.1.0.1";
inline constexpr const char* kServerAddress = "127.0.0.1";

// The socket address of dotted IPv4 text and a port. Throws on bad text.
sockaddr_in Ipv4(const std::string& text, uint16_t port);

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

// One TCP socket of this network namespace as /proc/net/tcp lists it.
struct TcpSocketRow {
    in_addr local;       // the address, in network order as in sockaddr_in
    uint16_t localPort;
    in_addr remote;
    uint16_t remotePort;
    int state;           // the kernel's TCP state: kTcpListen, ...
    unsigned long sendQueue; // bytes sent and not yet acknowledged, or not sent yet
    unsigned long inode; // that of the socket's descriptors (/proc/<pid>/fd: "socket:[inode]")
};
inline constexpr int kTcpListen = 0x0A;
std::vector<TcpSocketRow> TcpSockets();

// The error a non-blocking connect ended with (0: connected).
int ConnectResult(int fd);

std::string PeerAddressOf(int fd);

} // namespace loopback
