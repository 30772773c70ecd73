#pragma once
// Error codes and messages of the socket component. The relay's log lines and
// error reports carry Windows Sockets numbers (10048 for an address in use,
// 10054 for a reset), so every errno a socket call returns is translated here,
// in one table, and nowhere else.

#include "platform/Exceptions.h"

#include <string>

namespace platform {

// Windows Sockets codes the component itself reports by number.
inline constexpr int kWsaENoBufs = 10055;

// The Windows Sockets code for the errno of a failed socket call. EPIPE (a
// send after the peer's reset was already taken) reads 10054, WSAECONNRESET,
// as Windows reports a send to a workstation that has gone; ENFILE reads as
// EMFILE and ENOMEM as ENOBUFS. An errno without a counterpart passes through
// unchanged, so the report still names it.
int WinSockErrorCode(int errnoValue);

// The system's text for a Windows Sockets code: that of the first errno the
// table maps to it (strerror). A code that is not in the table and below
// 10000 is taken as an errno itself.
std::string WinSockErrorText(int code);

// "Windows socket error: %s (%d), on API '%s'"
ESocketError WindowsSocketError(int code, const char* api);

// "Asynchronous socket error %d": an error that came with a network event.
ESocketError AsyncSocketError(int code);

} // namespace platform
