#include "platform/sockets/spool/Spool.h"

#include "platform/sockets/SocketOutputQueue.h"
#include "platform/sockets/spool/SpoolFile.h"
#include "platform/sockets/spool/SpoolWriter.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/uio.h>

namespace platform {

namespace {

// Memory a chunk and each of its holders cost beside the bytes themselves,
// so that a flood of tiny chunks meets the memory bound too.
constexpr qsizetype kChunkBookkeepingBytes = 128;
constexpr qsizetype kHolderBookkeepingBytes = 40;

// Writing begins once memory passes 3/4 of its bound and takes it down to
// 1/2: what the writer is given is only what an ordinary burst would not
// have sent soon anyway, and the relay waits only if the disk is slower
// than the stations' senders for a whole quarter of the bound.
qsizetype WriteMark(qsizetype bound)
{
    return bound - bound / 4;
}
qsizetype WriteGoal(qsizetype bound)
{
    return bound / 2;
}

} // namespace

TSpool::TSpool(const TSpoolLimits& limits, QByteArray directory)
    : limits_(limits), directory_(std::move(directory))
{
}

TSpool::~TSpool()
{
    // The file being written stays open until the writer is done with it.
    writer_.reset();
}

void TSpool::Settle()
{
    TakeWrite(true);
}

void TSpool::Register(TSocketOutputQueue* queue)
{
    queue->registryIndex_ = queues_.size();
    queues_.push_back(queue);
}

void TSpool::Unregister(TSocketOutputQueue* queue)
{
    TSocketOutputQueue* last = queues_.back();
    queues_[queue->registryIndex_] = last;
    last->registryIndex_ = queue->registryIndex_;
    queues_.pop_back();
}

TSpool::TChunk* TSpool::Hold(const QByteArray& data, TSocketOutputQueue* holder, size_t& slot)
{
    if (memory_.empty() || !memory_.back().data.isSharedWith(data)) {
        memory_.push_back({data, nextSerial_++, {}, 0, {}});
        memory_.back().place = std::prev(memory_.end());
        memoryBytes_ += data.size() + kChunkBookkeepingBytes;
    }
    TChunk& chunk = memory_.back();
    slot = chunk.holders.size();
    chunk.holders.push_back(holder);
    ++chunk.holding;
    memoryBytes_ += kHolderBookkeepingBytes;
    return &chunk;
}

void TSpool::Let(TChunk* chunk, size_t slot)
{
    chunk->holders[slot] = nullptr;
    if (--chunk->holding == 0)
        Free(*chunk);
}

void TSpool::Free(TChunk& chunk)
{
    memoryBytes_ -= chunk.data.size() + kChunkBookkeepingBytes +
                    qsizetype(chunk.holders.size()) * kHolderBookkeepingBytes;
    memory_.erase(chunk.place);
}

void TSpool::Sent(TFile* file, qint64 bytes)
{
    file->needed -= bytes;
    ReleaseIfUnneeded(file);
}

void TSpool::ReleaseIfUnneeded(TFile* file)
{
    if (file->needed > 0 || (writing_ && writing_->file == file))
        return;
    diskBytes_ -= file->written;
    if (file == files_.back().get()) {
        // The file written last: emptied and written again from its start.
        file->file->Empty();
        file->written = 0;
        return;
    }
    std::erase_if(files_, [file](const std::unique_ptr<TFile>& f) { return f.get() == file; });
}

void TSpool::SpillIfOver()
{
    TakeWrite(false);
    while (memoryBytes_ > WriteMark(limits_.memoryBytes) && !memory_.empty()) {
        if (!writing_ && !StartWrite())
            return;
        if (memoryBytes_ <= limits_.memoryBytes || !TakeWrite(true))
            return;
    }
}

bool TSpool::StartWrite()
{
    TFile* file = FileFor(memory_.front().data.size());
    if (!file)
        return false;
    if (!writer_)
        writer_ = std::make_unique<TSpoolWriter>(
            [this] { QMetaObject::invokeMethod(&context_, [this] { TakeWrite(false); }, Qt::QueuedConnection); });
    TWrite write{file, file->written, {}};
    TSpoolWriter::TJob job{file->file.get(), file->written, {}};
    qsizetype left = memoryBytes_;
    qint64 bytes = 0;
    for (const TChunk& chunk : memory_) {
        const qint64 size = chunk.data.size();
        if (left <= WriteGoal(limits_.memoryBytes) ||
            (!job.chunks.empty() && file->written + bytes + size > limits_.fileBytes))
            break;
        job.chunks.push_back(chunk.data);
        write.chunks.emplace_back(chunk.serial, size);
        bytes += size;
        left -= size + kChunkBookkeepingBytes + qsizetype(chunk.holders.size()) * kHolderBookkeepingBytes;
    }
    // Counted as written from now on; what fails is taken off again.
    file->written += bytes;
    diskBytes_ += bytes;
    writing_ = std::move(write);
    writer_->Start(std::move(job));
    return true;
}

bool TSpool::TakeWrite(bool wait)
{
    if (!writing_)
        return false;
    const std::optional<TSpoolWriter::TJob> job = writer_->Take(wait);
    if (!job)
        return false;
    const TWrite write = std::move(*writing_);
    writing_.reset();
    // Of a write that failed, what did reach the file stays counted until
    // the file goes; the rest is taken off.
    const qint64 asked = write.file->written - write.offset;
    write.file->written = write.offset + job->written;
    diskBytes_ -= asked - job->written;
    // The chunks still waiting are the oldest in memory, in the job's
    // order; those sent meanwhile are gone from both.
    qint64 offset = write.offset;
    for (const auto& [serial, size] : write.chunks) {
        if (offset + size > write.file->written)
            break;
        if (!memory_.empty() && memory_.front().serial == serial)
            MoveToDisk(memory_.front(), write.file, offset);
        offset += size;
    }
    ReleaseIfUnneeded(write.file);
    return job->written == asked;
}

TSpool::TFile* TSpool::FileFor(qint64 bytes)
{
    if (directory_.isEmpty())
        return nullptr;
    if (!files_.empty()) {
        TFile* last = files_.back().get();
        if (last->written == 0 || last->written + bytes <= limits_.fileBytes)
            return last;
        if (last->needed == 0) {
            // Full of what a failed write left, and nothing else.
            diskBytes_ -= last->written;
            last->file->Empty();
            last->written = 0;
            return last;
        }
    }
    std::unique_ptr<TSpoolFile> file = TSpoolFile::Create(directory_);
    if (!file) {
        if (files_.empty()) {
            // Nowhere to spool at all: said once, and memory is all there is.
            const int error = errno;
            std::fprintf(stderr,
                         "Cannot keep a spool in %s: %s. What stations wait for stays in memory, "
                         "and the station furthest behind is dropped once that passes %lld MiB.\n",
                         directory_.constData(), std::strerror(error),
                         static_cast<long long>(limits_.memoryBytes >> 20));
            directory_.clear();
        }
        return nullptr;
    }
    files_.push_back(std::make_unique<TFile>());
    files_.back()->file = std::move(file);
    return files_.back().get();
}

void TSpool::MoveToDisk(TChunk& chunk, TFile* file, qint64 offset)
{
    for (TSocketOutputQueue* holder : chunk.holders)
        if (holder)
            holder->FrontToDisk(chunk, file, offset);
    Free(chunk);
}

bool TSpool::DropDue()
{
    SpillIfOver();
    return diskBytes_ > limits_.diskBytes || memoryBytes_ > limits_.memoryBytes;
}

TSocketOutputQueue* TSpool::FurthestBehind() const
{
    TSocketOutputQueue* furthest = nullptr;
    for (TSocketOutputQueue* queue : queues_)
        if (queue->Size() > 0 && (!furthest || queue->Size() > furthest->Size()))
            furthest = queue;
    return furthest;
}

} // namespace platform
