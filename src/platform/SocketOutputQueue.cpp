#include "platform/SocketOutputQueue.h"

#include <sys/uio.h>

namespace platform {

void TSocketOutputQueue::Append(const QByteArray& data, qsizetype from)
{
    const qsizetype length = data.size() - from;
    if (length <= 0)
        return;
    if (chunks_.empty()) {
        chunks_.push_back(data);
        frontOffset_ = from;
    } else if (length < kCoalescePieceBytes &&
               chunks_.back().size() + length <= kCoalesceChunkBytes) {
        // Copies at most a small chunk (when it is still shared) plus the piece.
        chunks_.back().append(data.constData() + from, length);
    } else if (from == 0) {
        chunks_.push_back(data);
    } else {
        chunks_.push_back(data.sliced(from));
    }
    bytes_ += length;
}

int TSocketOutputQueue::Gather(iovec* iov, int maxCount) const
{
    int count = 0;
    qsizetype offset = frontOffset_;
    for (auto it = chunks_.begin(); it != chunks_.end() && count < maxCount; ++it) {
        iov[count].iov_base = const_cast<char*>(it->constData() + offset);
        iov[count].iov_len = static_cast<size_t>(it->size() - offset);
        ++count;
        offset = 0;
    }
    return count;
}

void TSocketOutputQueue::Consume(qsizetype count)
{
    bytes_ -= count;
    while (count > 0) {
        const qsizetype rest = chunks_.front().size() - frontOffset_;
        if (count < rest) {
            frontOffset_ += count;
            return;
        }
        count -= rest;
        chunks_.pop_front();
        frontOffset_ = 0;
    }
}

void TSocketOutputQueue::Clear()
{
    chunks_.clear();
    frontOffset_ = 0;
    bytes_ = 0;
}

} // namespace platform
