#pragma once
// What went through one connection, for whoever shows it: counted where the
// bytes pass, a few additions per read or send.

#include <QDateTime>
#include <QtGlobal>

namespace platform {

struct TConnectionCounters {
    QDateTime connectedAt;    // when it was accepted
    qint64 bytesReceived = 0; // read from the station
    qint64 bytesSent = 0;     // taken by its socket
};

} // namespace platform
