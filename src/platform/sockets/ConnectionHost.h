#pragma once
// What a connection asks of the server that owns it: the server's entry
// guard, the poller its socket is watched by, the spool its queue holds
// places in, the read hold, the handlers its events go to, word that a
// queue grew (the spool may want to spill or drop), and word that the
// connection has closed, handled once the running handler has returned.

#include <functional>

namespace platform {

class TCustomWinSocket;
class TReadHold;
class TSocketPoller;
class TSpool;

enum class TErrorEvent { eeGeneral, eeSend, eeReceive, eeConnect, eeDisconnect, eeAccept };

class TConnectionHost {
public:
    // Runs `event` as an entry from Qt: an exception ends it and goes to the
    // error report; closed connections are released after the outermost one.
    virtual void Enter(const std::function<void()>& event) = 0;
    // Runs `event` as an event of its own inside the work under way: an
    // exception ends it and goes to the error report, and nothing is
    // released while it runs.
    virtual void DispatchEvent(const std::function<void()>& event) = 0;
    virtual TSocketPoller& Poller() = 0;
    virtual TSpool& QueueSpool() = 0;
    virtual TReadHold& SenderHold() = 0;

    // The server's handlers for one connection's events; each does nothing
    // while its handler is unset.
    virtual bool HandlesRead() const = 0;
    virtual void ClientRead(TCustomWinSocket& socket) = 0;
    virtual void ClientWrite(TCustomWinSocket& socket) = 0;
    virtual void ClientError(TCustomWinSocket& socket, TErrorEvent event, int& code) = 0;
    virtual void ClientDisconnect(TCustomWinSocket& socket) = 0;

    // A queue grew: the spool spills now if it asks to; a drop it asks for
    // waits for the end of the running handler.
    virtual void QueueGrew() = 0;
    // A connection closed: after the handler that saw it, stations are
    // dropped while the spool wants it; it is released after that handler
    // and after the pass of the loop it closed in.
    virtual void ConnectionClosed() = 0;

protected:
    ~TConnectionHost() = default;
};

} // namespace platform
