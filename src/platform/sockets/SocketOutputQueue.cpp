#include "platform/sockets/SocketOutputQueue.h"

#include "platform/sockets/spool/SpoolFile.h"

#include <cerrno>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

namespace platform {

namespace {

// Chunks handed to one sendmsg, or joined into one sendfile where their
// places follow each other in one file.
constexpr int kMaxSendChunks = 64;

bool OnDisk(const TSpoolChunk* chunk)
{
    return chunk->Place() == TSpoolChunk::TPlace::Disk;
}

} // namespace

qint64 TSocketOutputQueue::BytesOnDisk() const
{
    qint64 bytes = 0;
    for (const TEntry& entry : entries_)
        if (OnDisk(entry.chunk))
            bytes += entry.chunk->Size() - entry.from;
    return bytes;
}

void TSocketOutputQueue::Append(const QByteArray& data, qsizetype from)
{
    const qsizetype length = data.size() - from;
    if (length <= 0)
        return;
    // Bytes the socket took in part start a chunk of their own: only whole
    // writes grow the newest one.
    TSpoolChunk* const last = from == 0 && !entries_.empty() ? entries_.back().chunk : nullptr;
    TSpoolChunk* const chunk = spool_.Hold(data, last);
    if (chunk != last)
        entries_.push_back({chunk, from});
    bytes_ += length;
}

qint64 TSocketOutputQueue::SendTo(int fd)
{
    if (entries_.empty())
        return 0;
    return OnDisk(entries_.front().chunk) ? SendFromDisk(fd) : SendFromMemory(fd);
}

qint64 TSocketOutputQueue::SendFromDisk(int fd)
{
    const TEntry& front = entries_.front();
    const TSpoolFile& file = front.chunk->File();
    const qint64 start = front.chunk->Offset() + front.from;
    qint64 length = front.chunk->Size() - front.from;
    for (size_t i = 1; i < entries_.size() && i < kMaxSendChunks; ++i) {
        const TSpoolChunk* next = entries_[i].chunk;
        if (!OnDisk(next) || &next->File() != &file || next->Offset() != start + length)
            break;
        length += next->Size();
    }
    // Straight from the file's cached pages to the socket, as much as it
    // takes. A reset peer is EPIPE here: SIGPIPE is ignored by the program.
    off_t offset = start;
    const ssize_t sent = ::sendfile(fd, file.Descriptor(), &offset, static_cast<size_t>(length));
    if (sent <= 0) {
        if (sent == 0)
            errno = EIO; // the file is shorter than what was written to it
        return -1;
    }
    Consume(sent);
    return sent;
}

qint64 TSocketOutputQueue::SendFromMemory(int fd)
{
    iovec buffers[kMaxSendChunks];
    int count = 0;
    for (auto it = entries_.begin(); it != entries_.end() && count < kMaxSendChunks && !OnDisk(it->chunk);
         ++it, ++count) {
        buffers[count].iov_base = const_cast<char*>(it->chunk->Bytes().constData() + it->from);
        buffers[count].iov_len = static_cast<size_t>(it->chunk->Size() - it->from);
    }
    msghdr message = {};
    message.msg_iov = buffers;
    message.msg_iovlen = static_cast<size_t>(count);
    const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent <= 0)
        return sent;
    Consume(sent);
    return sent;
}

void TSocketOutputQueue::Consume(qint64 sent)
{
    bytes_ -= sent;
    while (sent > 0) {
        TEntry& front = entries_.front();
        const qint64 rest = front.chunk->Size() - front.from;
        if (sent < rest) {
            front.from += sent;
            return;
        }
        sent -= rest;
        spool_.Release(front.chunk);
        entries_.pop_front();
    }
}

void TSocketOutputQueue::Clear()
{
    for (const TEntry& entry : entries_)
        spool_.Release(entry.chunk);
    entries_.clear();
    bytes_ = 0;
}

} // namespace platform
