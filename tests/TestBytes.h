#pragma once
// Byte strings the relay tests send: every byte value once, and long
// streams of every value in no order a relay would produce by accident.

#include <QByteArray>
#include <QtGlobal>

// The 256 byte values, NUL first.
inline QByteArray AllByteValues()
{
    QByteArray bytes(256, Qt::Uninitialized);
    for (int i = 0; i < 256; ++i)
        bytes[i] = char(i);
    return bytes;
}

// Bytes of every value in an order no relay would produce by accident.
inline QByteArray RandomBytes(qsizetype size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    quint32 x = seed | 1;
    for (qsizetype i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        bytes[i] = char(x >> 24);
    }
    return bytes;
}
