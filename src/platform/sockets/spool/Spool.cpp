#include "platform/sockets/spool/Spool.h"

#include "platform/sockets/spool/SpoolFile.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace platform {

namespace {

// Memory a chunk's record and each of its holders' entries cost beside the
// bytes themselves, so that a flood of tiny chunks meets the memory bound
// too, in memory and on disk alike.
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

// A chunk one station alone holds grows up to this: large enough that a
// stream of tiny writes costs few records, small enough that a copy into
// it stays cheap and a write job is still cut finely.
qsizetype GrowthCap(qsizetype bound)
{
    return std::min<qsizetype>(64 * 1024, bound / 16);
}

// What holding a chunk's bytes in memory costs: its buffer as allocated.
qsizetype BytesCost(const TSpoolChunk& chunk)
{
    return chunk.Place() == TSpoolChunk::TPlace::Disk ? 0 : chunk.Bytes().capacity();
}

// What a chunk costs in memory, its holders' entries aside.
qsizetype Cost(const TSpoolChunk& chunk)
{
    return kChunkBookkeepingBytes + BytesCost(chunk);
}

} // namespace

TSpool::TSpool(const TSpoolLimits& limits, QByteArray directory, TSpoolWriterSetup writer)
    : limits_(limits), directory_(std::move(directory)), writerSetup_(std::move(writer))
{
}

TSpool::~TSpool()
{
    // The file being written stays open until the writer is done with it.
    writer_.reset();
}

qint64 TSpool::DiskBytes() const
{
    qint64 bytes = 0;
    for (const std::unique_ptr<TSpoolFileUse>& file : files_)
        bytes += file->written;
    return bytes;
}

void TSpool::AwaitWrite()
{
    TakeWrite(true);
}

TSpoolChunk* TSpool::Hold(const QByteArray& data, TSpoolChunk* last)
{
    if (!inMemory_.empty()) {
        TSpoolChunk& newest = inMemory_.back();
        if (newest.bytes_.isSharedWith(data) && &newest != last) {
            ++newest.holders_;
            memoryBytes_ += kHolderBookkeepingBytes;
            recordBytes_ += kHolderBookkeepingBytes;
            return &newest;
        }
        if (&newest == last && newest.place_ == TSpoolChunk::TPlace::Memory && newest.holders_ == 1 &&
            newest.size_ + data.size() <= GrowthCap(limits_.memoryBytes)) {
            memoryBytes_ -= Cost(newest);
            newest.bytes_.append(data);
            newest.size_ = newest.bytes_.size();
            memoryBytes_ += Cost(newest);
            return &newest;
        }
    }
    TSpoolChunk& chunk = inMemory_.emplace_back(data);
    chunk.self_ = std::prev(inMemory_.end());
    chunk.holders_ = 1;
    memoryBytes_ += Cost(chunk) + kHolderBookkeepingBytes;
    recordBytes_ += kChunkBookkeepingBytes + kHolderBookkeepingBytes;
    return &chunk;
}

void TSpool::Release(TSpoolChunk* chunk)
{
    memoryBytes_ -= kHolderBookkeepingBytes;
    recordBytes_ -= kHolderBookkeepingBytes;
    DropHolding(*chunk);
}

void TSpool::DropHolding(TSpoolChunk& chunk)
{
    if (--chunk.holders_ > 0)
        return;
    memoryBytes_ -= Cost(chunk);
    recordBytes_ -= kChunkBookkeepingBytes;
    if (chunk.place_ == TSpoolChunk::TPlace::Disk) {
        Unplace(chunk);
        onDisk_.erase(chunk.self_);
    } else {
        inMemory_.erase(chunk.self_);
    }
}

TSpoolPressure TSpool::Pressure() const
{
    using TAction = TSpoolPressure::TAction;
    if (DiskBytes() > limits_.diskBytes)
        return {TAction::Drop, TSpoolBound::Disk, limits_.diskBytes};
    if (recordBytes_ > limits_.memoryBytes)
        return {TAction::Drop, TSpoolBound::Records, limits_.memoryBytes};
    const bool writable = !directory_.isEmpty() && !inMemory_.empty();
    if (memoryBytes_ > limits_.memoryBytes) {
        // Over the bound: the write in flight is waited for; with none,
        // what could not be written makes room only by a drop.
        if (Writing() || (writable && !writeFailed_))
            return {TAction::Spill, TSpoolBound::Memory, limits_.memoryBytes};
        return {TAction::Drop, TSpoolBound::Memory, limits_.memoryBytes};
    }
    if (memoryBytes_ > WriteMark(limits_.memoryBytes) && writable && !Writing())
        return {TAction::Spill, TSpoolBound::Memory, limits_.memoryBytes};
    return {};
}

void TSpool::Spill()
{
    TakeWrite(false);
    while (memoryBytes_ > WriteMark(limits_.memoryBytes)) {
        if (!Writing() && !StartWrite())
            return;
        if (memoryBytes_ <= limits_.memoryBytes || !TakeWrite(true))
            return;
    }
}

bool TSpool::StartWrite()
{
    // With no job in flight, every chunk in memory is free to be written.
    if (inMemory_.empty())
        return false;
    TSpoolFileUse* file = FileFor(inMemory_.front().size_);
    writeFailed_ = !file;
    if (!file)
        return false;
    if (!writer_)
        writer_ = std::make_unique<TSpoolWriter>(
            [this] { QMetaObject::invokeMethod(&context_, [this] { TakeWrite(false); }, Qt::QueuedConnection); },
            writerSetup_);
    TSpoolWriteJob job{file->file.get(), file->written, {}};
    qsizetype left = memoryBytes_;
    qint64 offset = file->written;
    for (TSpoolChunk& chunk : inMemory_) {
        if (left <= WriteGoal(limits_.memoryBytes) ||
            (!job.chunks.empty() && offset + chunk.size_ > limits_.fileBytes))
            break;
        left -= BytesCost(chunk);
        PlaceIn(chunk, file, offset);
        ++chunk.holders_;
        job.chunks.push_back(&chunk);
        offset += chunk.size_;
    }
    // Counted as written from now on; what fails is taken off again.
    file->written = offset;
    writer_->Start(std::move(job));
    return true;
}

bool TSpool::TakeWrite(bool wait)
{
    if (!Writing())
        return false;
    const std::optional<TSpoolWriteJob> job = writer_->Take(wait);
    if (!job)
        return false;
    // Of a write that failed, what did reach the file stays counted until
    // the file goes; the rest is taken off, and its chunks are in memory
    // again, where they were in the order.
    const qint64 end = job->offset + job->written;
    TSpoolFileUse* const file = job->chunks.front()->file_;
    const qint64 asked = file->written - job->offset;
    file->written = end;
    for (TSpoolChunk* chunk : job->chunks) {
        if (chunk->offset_ + chunk->size_ <= end)
            ToDisk(*chunk);
        else
            Unplace(*chunk);
        DropHolding(*chunk);
    }
    writeFailed_ = job->written != asked;
    return !writeFailed_;
}

TSpoolFileUse* TSpool::FileFor(qint64 bytes)
{
    if (directory_.isEmpty())
        return nullptr;
    if (!files_.empty()) {
        TSpoolFileUse* last = files_.back().get();
        if (last->written == 0 || last->written + bytes <= limits_.fileBytes)
            return last;
    }
    std::unique_ptr<TSpoolFile> file = TSpoolFile::Create(directory_);
    if (!file) {
        // Said once until a file can be made again; the next spill tries
        // again, and meanwhile memory is all there is.
        if (!fileFailureSaid_) {
            const int error = errno;
            std::fprintf(stderr,
                         "Cannot keep a spool in %s: %s. What stations wait for stays in memory, "
                         "and the station furthest behind is dropped once that passes %lld MiB.\n",
                         directory_.constData(), std::strerror(error),
                         static_cast<long long>(limits_.memoryBytes >> 20));
            fileFailureSaid_ = true;
        }
        return nullptr;
    }
    fileFailureSaid_ = false;
    files_.push_back(std::make_unique<TSpoolFileUse>());
    files_.back()->file = std::move(file);
    return files_.back().get();
}

void TSpool::PlaceIn(TSpoolChunk& chunk, TSpoolFileUse* file, qint64 offset)
{
    chunk.place_ = TSpoolChunk::TPlace::Writing;
    chunk.file_ = file;
    chunk.offset_ = offset;
    ++file->chunks;
}

void TSpool::Unplace(TSpoolChunk& chunk)
{
    TSpoolFileUse* const file = chunk.file_;
    chunk.place_ = TSpoolChunk::TPlace::Memory;
    chunk.file_ = nullptr;
    --file->chunks;
    ReleaseIfUnused(file);
}

void TSpool::ToDisk(TSpoolChunk& chunk)
{
    memoryBytes_ -= Cost(chunk);
    chunk.place_ = TSpoolChunk::TPlace::Disk;
    chunk.bytes_ = QByteArray();
    memoryBytes_ += Cost(chunk);
    onDisk_.splice(onDisk_.end(), inMemory_, chunk.self_);
}

void TSpool::ReleaseIfUnused(TSpoolFileUse* file)
{
    // The one check that keeps a file: a chunk being written is placed in
    // it from the job's start, so a file is never emptied under a write.
    if (file->chunks > 0)
        return;
    if (file == files_.back().get()) {
        // The file written last: emptied and written again from its start.
        file->file->Empty();
        file->written = 0;
        return;
    }
    std::erase_if(files_, [file](const std::unique_ptr<TSpoolFileUse>& f) { return f.get() == file; });
}

} // namespace platform
