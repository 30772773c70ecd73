/*
 * Queues a connection's unsent bytes in order. Bytes start as held chunks of shared data, and the
 * spool may later move front chunks into spool-file extents through FrontToDisk, so extents always
 * come before what is still in memory. SendTo sends without blocking, draining disk before memory.
 * Chunks and file bytes this queue no longer needs are handed back to the spool through Let or
 * Sent.
 */
#include "platform/SocketOutputQueue.h"

#include "platform/SpoolFile.h"

#include <QtGlobal>

#include <cerrno>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace platform {

namespace {

// Buffers handed to one sendmsg.
constexpr int kMaxSendBuffers = 64;
// Bytes read back from a spool file for one send.
constexpr size_t kDiskSendBytes = 256 * 1024;

} // namespace

TSocketOutputQueue::TSocketOutputQueue(TSpool& spool) : spool_(spool)
{
    spool_.Register(this);
}

TSocketOutputQueue::~TSocketOutputQueue()
{
    // Runs before Unregister, so the chunks and file bytes still held go back while the spool
    // still has this queue.
    Clear();
    spool_.Unregister(this);
}

qint64 TSocketOutputQueue::SpooledSize() const
{
    qint64 bytes = 0;
    for (const TExtent& extent : disk_)
        bytes += extent.length;
    return bytes;
}

void TSocketOutputQueue::Append(const QByteArray& data, qsizetype from)
{
    // A `from` at or past the end queues nothing; for example, size 10 with from 4 queues 6 bytes.
    const qsizetype length = data.size() - from;
    if (length <= 0)
        return;
    size_t slot = 0;
    TSpool::TChunk* chunk = spool_.Hold(data, this, slot);
    memory_.push_back({chunk, from, slot});
    bytes_ += length;
    // Runs only after the new entry and its bytes are counted, so any spill made here sees them.
    spool_.SpillIfOver();
}

qint64 TSocketOutputQueue::SendTo(int fd)
{
    // FrontToDisk takes only the front memory entry, so extents hold earlier bytes and memory must
    // wait until they are sent.
    return disk_.empty() ? SendFromMemory(fd) : SendFromDisk(fd);
}

qint64 TSocketOutputQueue::SendFromDisk(int fd)
{
    TExtent& extent = disk_.front();
    std::vector<char>& buffer = spool_.readBuffer_;
    buffer.resize(kDiskSendBytes);
    const size_t want = static_cast<size_t>(qMin<qint64>(extent.length, qint64(kDiskSendBytes)));
    // Read back whole before anything is sent: a station gets a chunk's
    // bytes in order or, should the disk fail, no more of them.
    size_t got = 0;
    while (got < want) {
        const ssize_t n = ::pread(extent.file->file->Descriptor(), buffer.data() + got, want - got,
                                  extent.offset + qint64(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A short read keeps what came. Only a failure before any byte returns -1, with end of
            // file reported as EIO.
            if (got > 0)
                break;
            if (n == 0)
                errno = EIO;
            return -1;
        }
        got += static_cast<size_t>(n);
    }
    // With nothing sent (0, or -1 with EAGAIN), the extent is unchanged and the same bytes are
    // read again on the next call.
    const ssize_t sent = ::send(fd, buffer.data(), got, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent <= 0)
        return sent;
    TSpool::TFile* file = extent.file;
    extent.offset += sent;
    extent.length -= sent;
    // bytes_ counts spilled bytes as well as held ones.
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
    // At most 64 entries go into one sendmsg; the rest wait for a later call.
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
    // For example, with entries of 10 and 20 unsent bytes and 15 sent, the first is let go,
    // leaving 5, and the second's from rises by 5.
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
    // The chunk's byte 0 is at `offset`, so its already-sent head is skipped.
    const qint64 start = offset + front.from;
    const qint64 length = chunk.data.size() - front.from;
    // Merges an extent that ends exactly where this one starts: an extent at 100 of length 50 and
    // a new start of 150 become one extent.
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

} // namespace platform
