#include "platform/sockets/spool/Spool.h"

#include "platform/journal/Journal.h"

#include "platform/sockets/spool/SpoolDirectory.h"
#include "platform/sockets/spool/SpoolFile.h"

#include <algorithm>
#include <cerrno>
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

// Chunks read back stay within this, so that stations reading back leave
// the rest of memory to what is relayed now.
qint64 ReadBackBound(qsizetype bound)
{
    return bound / 8;
}

// What holding a chunk's bytes in memory costs against the memory bound:
// its buffer as allocated. Bytes read back are bounded on their own
// (ReadBackBound) and can be let go at any time, so they never make a
// station go.
qsizetype BytesCost(const TSpoolChunk& chunk)
{
    using enum TSpoolChunk::TPlace;
    return chunk.Place() == Memory || chunk.Place() == Writing ? chunk.Bytes().capacity() : 0;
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
    // The files in use stay open until the writer is done with them; then
    // nothing waits for their bytes, which are thrown away.
    writer_.reset();
    for (std::unique_ptr<TSpoolFileUse>& file : files_)
        TSpoolFile::Discard(std::move(file->file));
}

qint64 TSpool::DiskBytes() const
{
    qint64 bytes = 0;
    for (const std::unique_ptr<TSpoolFileUse>& file : files_)
        bytes += std::max(file->written, file->reached);
    return bytes;
}

void TSpool::AwaitWrite()
{
    TakeWrite(true);
    TakeReads(true);
}

TSpoolWriter& TSpool::Writer()
{
    if (!writer_)
        writer_ = std::make_unique<TSpoolWriter>(
            [this] {
                QMetaObject::invokeMethod(
                    &context_,
                    [this] {
                        TakeWrite(false);
                        TakeReads(false);
                    },
                    Qt::QueuedConnection);
            },
            writerSetup_);
    return *writer_;
}

TSpoolChunk* TSpool::Hold(const QByteArray& data, TSpoolChunk* last)
{
    // Wherever the chunk relayed last now is: a write that ended in the
    // middle of its fan-out must not make the later stations a copy.
    if (relayedLast_ && relayedLastBytes_.isSharedWith(data) && relayedLast_ != last) {
        ++relayedLast_->holders_;
        memoryBytes_ += kHolderBookkeepingBytes;
        recordBytes_ += kHolderBookkeepingBytes;
        return relayedLast_;
    }
    if (!inMemory_.empty()) {
        TSpoolChunk& newest = inMemory_.back();
        if (&newest == last && newest.place_ == TSpoolChunk::TPlace::Memory && newest.holders_ == 1 &&
            newest.size_ + data.size() <= GrowthCap(limits_.memoryBytes)) {
            // Grown, it is no longer the bytes it was made of.
            if (&newest == relayedLast_)
                ForgetRelayedLast();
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
    relayedLast_ = &chunk;
    relayedLastBytes_ = data;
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
    if (&chunk == relayedLast_)
        ForgetRelayedLast();
    memoryBytes_ -= Cost(chunk);
    recordBytes_ -= kChunkBookkeepingBytes;
    std::list<TSpoolChunk>& list = ListFor(chunk);
    if (chunk.place_ == TSpoolChunk::TPlace::ReadBack)
        readBackBytes_ -= chunk.size_;
    if (chunk.OnDisk())
        Unplace(chunk);
    list.erase(chunk.self_);
}

std::list<TSpoolChunk>& TSpool::ListFor(const TSpoolChunk& chunk)
{
    using enum TSpoolChunk::TPlace;
    switch (chunk.place_) {
    case Memory:
    case Writing:
        return inMemory_;
    case ReadingBack:
    case ReadBack:
        return readBack_;
    case Disk:
    case Unreadable:
        break;
    }
    return onDisk_;
}

void TSpool::ForgetRelayedLast()
{
    relayedLast_ = nullptr;
    relayedLastBytes_ = QByteArray();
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
    TSpoolWriter& writer = Writer();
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
    writer.Start(std::move(job));
    return true;
}

bool TSpool::TakeWrite(bool wait)
{
    if (!Writing())
        return false;
    const std::optional<TSpoolWriteJob> job = writer_->Take(wait);
    if (!job)
        return false;
    // Of a write that failed, the chunks that did not reach the file whole
    // are in memory again, where they were in the order, and the next write
    // goes where the first of them was: its part on disk is written over,
    // never kept beside a second copy. Until then it stays counted.
    const qint64 end = job->offset + job->written;
    TSpoolFileUse* const file = job->chunks.front()->file_;
    const qint64 asked = file->written - job->offset;
    file->written = job->offset;
    file->reached = std::max(file->reached, end);
    for (TSpoolChunk* chunk : job->chunks) {
        if (chunk->offset_ + chunk->size_ <= end) {
            file->written = chunk->offset_ + chunk->size_;
            ToDisk(*chunk);
        } else {
            Unplace(*chunk);
        }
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
    if (!opened_)
        opened_ = TSpoolDirectory::Open(directory_);
    std::unique_ptr<TSpoolFile> file;
    if (opened_)
        file = writerSetup_.createFile ? writerSetup_.createFile(*opened_) : TSpoolFile::Create(*opened_);
    if (!file) {
        // Said once until a file can be made again; the next spill tries
        // again, and meanwhile memory is all there is.
        if (!fileFailureSaid_) {
            const int error = errno;
            // Through the journal's writer: an unread standard error must
            // not hold the relay here either.
            TJournal::Instance().Notice("Cannot keep a spool in " + directory_ + ": " + std::strerror(error) +
                                        ". What stations wait for stays in memory, and the station furthest "
                                        "behind is dropped once that passes " +
                                        QByteArray::number(limits_.memoryBytes >> 20) + " MiB.");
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
    // The next spill makes a new one: emptying this one here could wait.
    TSpoolFile::Discard(std::move(file->file));
    std::erase_if(files_, [file](const std::unique_ptr<TSpoolFileUse>& f) { return f.get() == file; });
}

void TSpool::ReadBack(const std::vector<TSpoolChunk*>& run, TSpoolReader* reader)
{
    using enum TSpoolChunk::TPlace;
    TakeReads(false);
    if (reader && std::find(readers_.begin(), readers_.end(), reader) == readers_.end())
        readers_.push_back(reader);
    const qint64 bound = ReadBackBound(limits_.memoryBytes);
    auto first = std::find_if(run.begin(), run.end(), [](const TSpoolChunk* c) { return c->place_ == Disk; });
    if (first == run.end())
        return;
    // Room for its first chunk, made from those read back longest ago; a
    // read in flight gives its room back when it ends, and with none the
    // first chunk is read anyway, so that every station moves on.
    for (auto it = readBack_.begin(); it != readBack_.end() && readBackBytes_ + (*first)->size_ > bound;) {
        TSpoolChunk& old = *it++;
        if (old.place_ == ReadBack && std::find(run.begin(), run.end(), &old) == run.end())
            LetGoReadBack(old);
    }
    if (writer_ && writer_->ReadsInFlight() > 0 && readBackBytes_ + (*first)->size_ > bound)
        return;
    TSpoolReadJob job{(*first)->file_->file.get(), (*first)->offset_, {}, {}};
    qint64 end = job.offset;
    for (auto it = first; it != run.end(); ++it) {
        TSpoolChunk& chunk = **it;
        if (chunk.place_ != Disk || chunk.file_->file.get() != job.file || chunk.offset_ != end ||
            (!job.chunks.empty() && readBackBytes_ + chunk.size_ > bound))
            break;
        memoryBytes_ -= Cost(chunk);
        chunk.place_ = ReadingBack;
        chunk.bytes_ = QByteArray(chunk.size_, Qt::Uninitialized);
        memoryBytes_ += Cost(chunk);
        readBackBytes_ += chunk.size_;
        ++chunk.holders_;
        readBack_.splice(readBack_.end(), onDisk_, chunk.self_);
        job.chunks.push_back(&chunk);
        job.buffers.push_back({chunk.bytes_.data(), static_cast<size_t>(chunk.size_)});
        end += chunk.size_;
    }
    Writer().StartRead(std::move(job));
}

void TSpool::Forget(TSpoolReader* reader)
{
    std::erase(readers_, reader);
}

void TSpool::TakeReads(bool wait)
{
    using enum TSpoolChunk::TPlace;
    if (!writer_ || writer_->ReadsInFlight() == 0)
        return;
    const std::vector<TSpoolReadJob> jobs = writer_->TakeReads(wait);
    if (jobs.empty())
        return;
    for (const TSpoolReadJob& job : jobs) {
        const qint64 end = job.offset + job.read;
        for (TSpoolChunk* chunk : job.chunks) {
            if (chunk->offset_ + chunk->size_ <= end) {
                chunk->place_ = ReadBack;
            } else {
                // Its station fails at it; the spool keeps going.
                LetGoReadBack(*chunk);
                chunk->place_ = Unreadable;
            }
            DropHolding(*chunk);
        }
    }
    for (TSpoolReader* reader : std::exchange(readers_, {}))
        reader->ReadBackDone();
}

void TSpool::LetGoReadBack(TSpoolChunk& chunk)
{
    memoryBytes_ -= Cost(chunk);
    readBackBytes_ -= chunk.size_;
    chunk.place_ = TSpoolChunk::TPlace::Disk;
    chunk.bytes_ = QByteArray();
    memoryBytes_ += Cost(chunk);
    onDisk_.splice(onDisk_.end(), readBack_, chunk.self_);
}

} // namespace platform
