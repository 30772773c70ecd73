/*
 * Builds IPv4 socket addresses for loopback hosts and opens non-blocking TCP sockets that connect
 * from a chosen local address or listen on a port the kernel picks. It also reads the kernel's TCP
 * table to tell whether a port is listened on. Station and unlisted addresses come from an index
 * spread over the two low octets. Setup calls throw runtime_error with the strerror text, while
 * the query helpers return a flag, an error code or an empty string instead. A connect started
 * here may still be pending, and ConnectResult reads its outcome later.
 */
#include "Loopback.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace loopback {

sockaddr_in Ipv4(const std::string& text, uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (::inet_pton(AF_INET, text.c_str(), &address.sin_addr) != 1)
        throw std::runtime_error("bad address " + text);
    return address;
}

namespace {

std::runtime_error SystemError(const std::string& what)
{
    return std::runtime_error(what + ": " + std::strerror(errno));
}

std::string Dotted(int a, int b, int c, int d)
{
    return std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c) + "." +
           std::to_string(d);
}

} // namespace

std::string StationAddress(int index)
{
    const int host = index + 2;
    return Dotted(127, 0, host / 256, host % 256);
}

std::string UnlistedAddress(int index)
{
    const int host = index + 1;
    return Dotted(127, 2, host / 256, host % 256);
}

int StartConnect(const std::string& local, const std::string& remote, uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw SystemError("socket");
    // Port 0 lets the kernel pick the source port while the source address stays fixed, which is
    // what the relay tells connections apart by.
    const sockaddr_in from = Ipv4(local, 0);
    const sockaddr_in to = Ipv4(remote, port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) {
        ::close(fd);
        throw SystemError("bind " + local);
    }
    // On a non-blocking socket EINPROGRESS is the usual outcome and not a failure.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 &&
        errno != EINPROGRESS) {
        ::close(fd);
        throw SystemError("connect from " + local);
    }
    return fd;
}

int ListenOnFreePort(const std::string& text, uint16_t& port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address = Ipv4(text, 0);
    socklen_t length = sizeof address;
    // getsockname reads back the port the kernel chose for port 0.
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 1024) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw SystemError("listen on " + text);
    port = ntohs(address.sin_port);
    return fd;
}

bool PortIsFree(uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in address = Ipv4("0.0.0.0", port);
    const bool free = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return free;
}

std::vector<TcpSocketRow> TcpSockets()
{
    // Lines of "sl local_address rem_address st tx:rx tr:when retrnsmt uid
    // timeout inode": each address the hex of its 32 bits as stored (so
    // network order read as a host number), a colon, the port in hex.
    std::ifstream table("/proc/net/tcp");
    std::string line;
    // Drops the column header line.
    std::getline(table, line);
    std::vector<TcpSocketRow> rows;
    while (std::getline(table, line)) {
        unsigned local, localPort, remote, remotePort, state;
        unsigned long sendQueue, inode;
        // Skips sl, the receive queue, tr:when, retrnsmt, uid and timeout; any line without all
        // seven fields is dropped.
        if (std::sscanf(line.c_str(), " %*s %8X:%4X %8X:%4X %2X %lX:%*X %*s %*s %*s %*s %lu", &local, &localPort,
                        &remote, &remotePort, &state, &sendQueue, &inode) == 7)
            rows.push_back({in_addr{local}, uint16_t(localPort), in_addr{remote}, uint16_t(remotePort),
                            int(state), sendQueue, inode});
    }
    return rows;
}

bool Listening(uint16_t port)
{
    for (const TcpSocketRow& row : TcpSockets())
        if (row.state == kTcpListen && row.localPort == port)
            return true;
    return false;
}

int ConnectResult(int fd)
{
    int error = 0;
    socklen_t length = sizeof error;
    // A failing getsockopt returns its own errno, so any nonzero result means the socket did not
    // connect.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        return errno;
    return error;
}

std::string PeerAddressOf(int fd)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return {};
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return text;
}

} // namespace loopback
