#include "platform/sockets/SocketOutputQueue.h"

#include "platform/sockets/spool/SpoolFile.h"

#include <QtGlobal>

#include <cerrno>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

namespace platform {

namespace {

// Buffers handed to one sendmsg.
constexpr int kMaxSendBuffers = 64;

} // namespace

TSocketOutputQueue::TSocketOutputQueue(TSpool& spool) : spool_(spool)
{
    spool_.Register(this);
}

TSocketOutputQueue::~TSocketOutputQueue()
{
    Clear();
    spool_.Unregister(this);
}

void TSocketOutputQueue::Append(const QByteArray& data, qsizetype from)
{
    const qsizetype length = data.size() - from;
    if (length <= 0)
        return;
    size_t slot = 0;
    TSpool::TChunk* chunk = spool_.Hold(data, this, slot);
    memory_.push_back({chunk, from, slot});
    bytes_ += length;
    spool_.SpillIfOver();
}

qint64 TSocketOutputQueue::SendTo(int fd)
{
    return disk_.empty() ? SendFromMemory(fd) : SendFromDisk(fd);
}

qint64 TSocketOutputQueue::SendFromDisk(int fd)
{
    TExtent& extent = disk_.front();
    // Straight from the file's cached pages to the socket, as much as it
    // takes. A reset peer is EPIPE here: SIGPIPE is ignored (TServerSocket).
    off_t offset = extent.offset;
    const ssize_t sent = ::sendfile(fd, extent.file->file->Descriptor(), &offset, static_cast<size_t>(extent.length));
    if (sent <= 0) {
        if (sent == 0)
            errno = EIO; // the file is shorter than what was written to it
        return -1;
    }
    TSpool::TFile* file = extent.file;
    extent.offset += sent;
    extent.length -= sent;
    bytes_ -= sent;
    if (extent.length == 0)
        disk_.pop_front();
    spool_.Sent(file, sent);
    return sent;
}

qint64 TSocketOutputQueue::SendFromMemory(int fd)
{
    iovec buffers[kMaxSendBuffers];
    int count = 0;
    for (auto it = memory_.begin(); it != memory_.end() && count < kMaxSendBuffers; ++it, ++count) {
        buffers[count].iov_base = const_cast<char*>(it->chunk->data.constData() + it->from);
        buffers[count].iov_len = static_cast<size_t>(it->chunk->data.size() - it->from);
    }
    msghdr message = {};
    message.msg_iov = buffers;
    message.msg_iovlen = static_cast<size_t>(count);
    const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent <= 0)
        return sent;
    bytes_ -= sent;
    qsizetype left = sent;
    while (left > 0) {
        TEntry& front = memory_.front();
        const qsizetype rest = front.chunk->data.size() - front.from;
        if (left < rest) {
            front.from += left;
            break;
        }
        left -= rest;
        spool_.Let(front.chunk, front.slot);
        memory_.pop_front();
    }
    return sent;
}

void TSocketOutputQueue::FrontToDisk(const TSpool::TChunk& chunk, TSpool::TFile* file, qint64 offset)
{
    const TEntry front = memory_.front();
    Q_ASSERT(front.chunk == &chunk);
    const qint64 start = offset + front.from;
    const qint64 length = chunk.data.size() - front.from;
    if (!disk_.empty() && disk_.back().file == file && disk_.back().offset + disk_.back().length == start)
        disk_.back().length += length;
    else
        disk_.push_back({file, start, length});
    memory_.pop_front();
    file->needed += length;
}

void TSocketOutputQueue::Clear()
{
    for (const TEntry& entry : memory_)
        spool_.Let(entry.chunk, entry.slot);
    memory_.clear();
    // A file is freed only with the last bytes anyone needs of it, so the
    // places after one in the same file stay valid.
    for (const TExtent& extent : disk_)
        spool_.Sent(extent.file, extent.length);
    disk_.clear();
    bytes_ = 0;
}

qint64 TSocketOutputQueue::BytesOnDisk() const
{
    qint64 bytes = 0;
    for (const TExtent& extent : disk_)
        bytes += extent.length;
    return bytes;
}

} // namespace platform
