/*
 * Keeps the bytes a socket could not take as a list of spool chunks, each with the offset where
 * its unsent bytes start, plus their total in bytes_. Append hands data to the spool, SendTo
 * writes the leading in-memory chunks with one sendmsg and asks the spool to read back chunks on
 * disk, and Consume releases chunks once fully sent. Clear and the destructor give every held
 * chunk back to the spool.
 */
#include "platform/sockets/SocketOutputQueue.h"

#include <cerrno>
#include <sys/socket.h>
#include <sys/uio.h>

namespace platform {

namespace {

// Chunks handed to one sendmsg, and looked ahead at for reading back.
constexpr int kMaxSendChunks = 64;

} // namespace

TSocketOutputQueue::~TSocketOutputQueue()
{
    Clear();
    spool_.Forget(this);
}

qint64 TSocketOutputQueue::BytesOnDisk() const
{
    qint64 bytes = 0;
    for (const TEntry& entry : entries_)
        if (entry.chunk->OnDisk())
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
    // When Hold returns `last`, the bytes joined the newest chunk and need no entry. Otherwise a
    // new entry starts at `from`: 10 bytes with from 4 queue 6.
    TSpoolChunk* const chunk = spool_.Hold(data, last);
    if (chunk != last)
        entries_.push_back({chunk, from});
    bytes_ += length;
}

qint64 TSocketOutputQueue::SendTo(int fd)
{
    if (entries_.empty())
        return 0;
    using enum TSpoolChunk::TPlace;
    // Finished read-backs are taken first, so a front chunk that just came back from disk is sent
    // now rather than answered with EAGAIN.
    spool_.TakeReadBacks();
    switch (entries_.front().chunk->Place()) {
    case Memory:
    case Writing:
    case ReadBack:
        break;
    case Disk:
    case ReadingBack:
        AskReadBack();
        errno = EAGAIN;
        return -1;
    case Unreadable:
        errno = EIO;
        return -1;
    }
    const qint64 sent = SendFromMemory(fd);
    // What follows on disk is read back while the socket takes this.
    if (sent > 0)
        AskReadBack();
    return sent;
}

bool TSocketOutputQueue::WaitsForReadBack() const
{
    if (entries_.empty())
        return false;
    const TSpoolChunk::TPlace place = entries_.front().chunk->Place();
    return place == TSpoolChunk::TPlace::Disk || place == TSpoolChunk::TPlace::ReadingBack;
}

void TSocketOutputQueue::AskReadBack()
{
    // From the front: what this queue is about to send is not let go to
    // make room for the rest.
    std::vector<TSpoolChunk*> run;
    bool onDiskOnly = false;
    for (size_t i = 0; i < entries_.size() && i < kMaxSendChunks; ++i) {
        run.push_back(entries_[i].chunk);
        // Set once any of the first kMaxSendChunks chunks is out of memory; only then is a
        // read-back asked for.
        onDiskOnly = onDiskOnly || !run.back()->InMemory();
    }
    if (onDiskOnly)
        spool_.ReadBack(run, this);
}

void TSocketOutputQueue::ReadBackDone()
{
    if (readBack_)
        readBack_();
}

qint64 TSocketOutputQueue::SendFromMemory(int fd)
{
    iovec buffers[kMaxSendChunks];
    int count = 0;
    // Stops at the first chunk not in memory, so bytes never skip past one still on disk.
    for (auto it = entries_.begin(); it != entries_.end() && count < kMaxSendChunks && it->chunk->InMemory();
         ++it, ++count) {
        buffers[count].iov_base = const_cast<char*>(it->chunk->Bytes().constData() + it->from);
        buffers[count].iov_len = static_cast<size_t>(it->chunk->Size() - it->from);
    }
    msghdr message = {};
    message.msg_iov = buffers;
    message.msg_iovlen = static_cast<size_t>(count);
    // MSG_NOSIGNAL makes a send to a reset peer fail with EPIPE instead of raising SIGPIPE.
    const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent <= 0)
        return sent;
    Consume(sent);
    return sent;
}

void TSocketOutputQueue::Consume(qint64 sent)
{
    bytes_ -= sent;
    // With 150 sent and 100 left in the front chunk, that chunk is released, and the next one's
    // offset moves by 50.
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
