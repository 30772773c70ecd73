#include "platform/sockets/Spool.h"

#include "platform/sockets/SocketOutputQueue.h"
#include "platform/sockets/SpoolFile.h"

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

// Chunks one write takes out to a file.
constexpr int kSpillBuffers = 64;

} // namespace

TSpool::TSpool(const TSpoolLimits& limits, QByteArray directory)
    : limits_(limits), directory_(std::move(directory))
{
}

TSpool::~TSpool() = default;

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
        memory_.push_back({data, {}, 0, {}});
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
    if (file->needed > 0)
        return;
    diskBytes_ -= file->written;
    if (file == files_.back().get()) {
        // The file being written: emptied and written again from its start.
        file->file->Empty();
        file->written = 0;
        return;
    }
    std::erase_if(files_, [file](const std::unique_ptr<TFile>& f) { return f.get() == file; });
}

void TSpool::SpillIfOver()
{
    if (memoryBytes_ <= limits_.memoryBytes)
        return;
    // Down to a little below the bound, so that not every chunk read
    // meanwhile needs a write of its own.
    const qsizetype goal = limits_.memoryBytes - limits_.memoryBytes / 8;
    while (memoryBytes_ > goal && !memory_.empty() && SpillBatch()) {
    }
}

bool TSpool::SpillBatch()
{
    TFile* file = FileFor(memory_.front().data.size());
    if (!file)
        return false;
    iovec buffers[kSpillBuffers];
    int count = 0;
    qint64 bytes = 0;
    for (const TChunk& chunk : memory_) {
        const qint64 size = chunk.data.size();
        if (count == kSpillBuffers || (count > 0 && file->written + bytes + size > limits_.fileBytes))
            break;
        buffers[count++] = {const_cast<char*>(chunk.data.constData()), static_cast<size_t>(size)};
        bytes += size;
    }
    const qint64 offset = file->written;
    const qint64 written = file->file->WriteAt(buffers, count, offset);
    // What a failed write left in the file stays counted until the file goes.
    file->written += written;
    diskBytes_ += written;
    qint64 moved = 0;
    for (int i = 0; i < count; ++i) {
        const qint64 size = memory_.front().data.size();
        if (moved + size > written)
            break;
        MoveToDisk(memory_.front(), file, offset + moved);
        moved += size;
    }
    return written == bytes;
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
