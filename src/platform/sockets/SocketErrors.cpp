#include "platform/sockets/SocketErrors.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace platform {

namespace {

struct TErrnoCode {
    int errnoValue;
    int code;
};

// errno -> Windows Sockets code. Where several errnos share a code, the first
// one listed gives the text of that code (WinSockErrorText).
constexpr TErrnoCode kErrnoCodes[] = {
    {EINTR, 10004},           // WSAEINTR
    {EBADF, 10009},           // WSAEBADF
    {EACCES, 10013},          // WSAEACCES
    {EPERM, 10013},           //   (a port below 1024 without privilege)
    {EFAULT, 10014},          // WSAEFAULT
    {EINVAL, 10022},          // WSAEINVAL
    {EMFILE, 10024},          // WSAEMFILE
    {ENFILE, 10024},          //   (the system's table is full: Windows has no own code)
    {EWOULDBLOCK, 10035},     // WSAEWOULDBLOCK (EAGAIN is the same value on Linux)
    {EINPROGRESS, 10036},     // WSAEINPROGRESS
    {EALREADY, 10037},        // WSAEALREADY
    {ENOTSOCK, 10038},        // WSAENOTSOCK
    {EDESTADDRREQ, 10039},    // WSAEDESTADDRREQ
    {EMSGSIZE, 10040},        // WSAEMSGSIZE
    {EPROTOTYPE, 10041},      // WSAEPROTOTYPE
    {ENOPROTOOPT, 10042},     // WSAENOPROTOOPT
    {EPROTONOSUPPORT, 10043}, // WSAEPROTONOSUPPORT
    {ESOCKTNOSUPPORT, 10044}, // WSAESOCKTNOSUPPORT
    {EOPNOTSUPP, 10045},      // WSAEOPNOTSUPP
    {EPFNOSUPPORT, 10046},    // WSAEPFNOSUPPORT
    {EAFNOSUPPORT, 10047},    // WSAEAFNOSUPPORT
    {EADDRINUSE, 10048},      // WSAEADDRINUSE
    {EADDRNOTAVAIL, 10049},   // WSAEADDRNOTAVAIL
    {ENETDOWN, 10050},        // WSAENETDOWN
    {ENETUNREACH, 10051},     // WSAENETUNREACH
    {ENETRESET, 10052},       // WSAENETRESET
    {ECONNABORTED, 10053},    // WSAECONNABORTED
    {ECONNRESET, 10054},      // WSAECONNRESET
    {EPIPE, 10054},           //   (the peer is gone: what Windows reports for such a send)
    {ENOBUFS, 10055},         // WSAENOBUFS
    {ENOMEM, 10055},          //   (the kernel could not allocate for the socket)
    {EISCONN, 10056},         // WSAEISCONN
    {ENOTCONN, 10057},        // WSAENOTCONN
    {ESHUTDOWN, 10058},       // WSAESHUTDOWN
    {ETOOMANYREFS, 10059},    // WSAETOOMANYREFS
    {ETIMEDOUT, 10060},       // WSAETIMEDOUT
    {ECONNREFUSED, 10061},    // WSAECONNREFUSED
    {ELOOP, 10062},           // WSAELOOP
    {ENAMETOOLONG, 10063},    // WSAENAMETOOLONG
    {EHOSTDOWN, 10064},       // WSAEHOSTDOWN
    {EHOSTUNREACH, 10065},    // WSAEHOSTUNREACH
    {ENOTEMPTY, 10066},       // WSAENOTEMPTY
    {EUSERS, 10068},          // WSAEUSERS
    {EDQUOT, 10069},          // WSAEDQUOT
    {ESTALE, 10070},          // WSAESTALE
    {EREMOTE, 10071},         // WSAEREMOTE
};

std::string Format(const char* format, auto... args)
{
    const int length = std::snprintf(nullptr, 0, format, args...);
    std::string text(static_cast<size_t>(length > 0 ? length : 0), '\0');
    std::snprintf(text.data(), text.size() + 1, format, args...);
    return text;
}

} // namespace

int WinSockErrorCode(int errnoValue)
{
    for (const TErrnoCode& entry : kErrnoCodes)
        if (entry.errnoValue == errnoValue)
            return entry.code;
    return errnoValue;
}

std::string WinSockErrorText(int code)
{
    for (const TErrnoCode& entry : kErrnoCodes)
        if (entry.code == code)
            return std::strerror(entry.errnoValue);
    if (code > 0 && code < 10000)
        return std::strerror(code);
    return Format("Unknown error %d", code);
}

ESocketError WindowsSocketError(int code, const char* api)
{
    return ESocketError(Format("Windows socket error: %s (%d), on API '%s'",
                               WinSockErrorText(code).c_str(), code, api));
}

ESocketError AsyncSocketError(int code)
{
    return ESocketError(Format("Asynchronous socket error %d", code));
}

} // namespace platform
