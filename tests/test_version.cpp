// The version block of the built program and the look-ups that read it:
// the real executable, copies of it cut or corrupted in a temp dir, files
// that have no block, and small ELF files holding blocks of our own making.

#include "GetFileVersion.h"
#include "platform/application/Application.h"
#include "platform/version/ElfSection.h"
#include "platform/version/VersionBlock.h"
#include "platform/version/VersionInfo.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <cstddef>
#include <cstring>
#include <elf.h>
#include <initializer_list>
#include <string_view>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace std::literals;
using namespace Qt::StringLiterals;
using platform::DWORD;
using platform::UINT;

namespace {

// The query path for the translation value, used both to read real blocks and to write test
// blocks.
constexpr auto TranslationPath = "\\VarFileInfo\\Translation"sv;
// The four bytes builtExecutable expects as the program's translation value; the Block rows below
// reuse them as the translation that selects OwnFileVersionPath's key.
constexpr auto OwnTranslation = "\x19\x04\xE3\x04"sv;
constexpr auto OwnFileVersionPath = "\\StringFileInfo\\041904E3\\FileVersion"sv;

QByteArray Bytes(std::string_view s)
{
    return QByteArray(s.data(), qsizetype(s.size()));
}

// The buffer is sized by VersionBlockSize and zero-filled first, so any byte WriteVersionBlock
// does not touch stays zero.
QByteArray Block(std::initializer_list<platform::VersionEntry> entries)
{
    QByteArray block(qsizetype(platform::VersionBlockSize(entries)), '\0');
    platform::WriteVersionBlock(entries, reinterpret_cast<unsigned char*>(block.data()));
    return block;
}

// Takes the bytes by value, so exeImage itself is never changed. The patch overwrites exactly
// patch.size() bytes, so the length and every other offset in the copy stay the same.
QByteArray Patched(QByteArray bytes, qint64 offset, const QByteArray& patch)
{
    return bytes.replace(offset, patch.size(), patch);
}

// Two bytes, low byte first: 0xFFFF gives FF FF, and 5 gives 05 00.
QByteArray Le16(unsigned v)
{
    QByteArray b;
    b += char(v & 0xFF);
    b += char(v >> 8);
    return b;
}

// Eight bytes, low byte first, matching the ELF64 fields it overwrites (sh_size, sh_offset,
// e_shoff).
QByteArray Le64(quint64 v)
{
    QByteArray b;
    for (int i = 0; i < 8; ++i)
        b += char(v >> (8 * i));
    return b;
}

// A minimal ELF file: header, the version section, the section-name table
// and the section headers (null, version, names).
template <class Ehdr, class Shdr>
QByteArray ElfWithVersionSection(const QByteArray& contents)
{
    // The name table starts with a NUL, so the version section's name is at offset 1 and
    // ".shstrtab" is at the name's length plus 2, after the name's own NUL.
    const QByteArray names = "\0"_ba + Bytes(platform::kVersionSectionName) + "\0.shstrtab\0"_ba;
    // Zero-initialised, so section 0 stays the all-zero null header that ELF reserves.
    Shdr sections[3] = {};
    sections[1].sh_name = 1;
    sections[1].sh_type = SHT_PROGBITS;
    // The file is laid out as header, contents, names, then section headers, and every offset here
    // follows that order.
    sections[1].sh_offset = sizeof(Ehdr);
    sections[1].sh_size = contents.size();
    sections[2].sh_name = platform::kVersionSectionName.size() + 2;
    sections[2].sh_type = SHT_STRTAB;
    sections[2].sh_offset = sizeof(Ehdr) + contents.size();
    sections[2].sh_size = names.size();

    Ehdr elf = {};
    std::memcpy(elf.e_ident, ELFMAG, SELFMAG);
    // The class byte is chosen from the header type, so one template builds both the 32-bit and
    // the 64-bit files.
    elf.e_ident[EI_CLASS] = sizeof(Ehdr) == sizeof(Elf64_Ehdr) ? ELFCLASS64 : ELFCLASS32;
    elf.e_ident[EI_DATA] = ELFDATA2LSB;
    elf.e_ident[EI_VERSION] = EV_CURRENT;
    elf.e_type = ET_EXEC;
    elf.e_version = EV_CURRENT;
    elf.e_ehsize = sizeof(Ehdr);
    // The section headers come last. For ELF64, a 64-byte header, 100 bytes of contents and a
    // 20-byte name table put them at 184.
    elf.e_shoff = sizeof(Ehdr) + contents.size() + names.size();
    elf.e_shentsize = sizeof(Shdr);
    elf.e_shnum = 3;
    // Section lookup by name goes through this index, which points at the names table, section 2.
    elf.e_shstrndx = 2;
    return QByteArray(reinterpret_cast<const char*>(&elf), sizeof elf) + contents + names
        + QByteArray(reinterpret_cast<const char*>(sections), sizeof sections);
}

QByteArray Elf64(const QByteArray& contents)
{
    return ElfWithVersionSection<Elf64_Ehdr, Elf64_Shdr>(contents);
}

QByteArray Elf32(const QByteArray& contents)
{
    return ElfWithVersionSection<Elf32_Ehdr, Elf32_Shdr>(contents);
}

// Seeded with "stale" so a row can tell that GetFileVersion wrote a result. Every expected value
// is a version or "0".
QByteArray VersionOf(const QString& path)
{
    QByteArray version = "stale";
    GetFileVersion(QFile::encodeName(path), version);
    return version;
}

// size bytes that end exactly where an inaccessible page begins: a read or
// write past the end is a crash, not a silent wrong answer.
class GuardedBuffer {
public:
    // Rounds size up to whole pages and adds one guard page. With 4096-byte pages, size 5000 gives
    // total 8192 + 4096 = 12288.
    explicit GuardedBuffer(std::size_t size)
        : page(std::size_t(::sysconf(_SC_PAGESIZE)))
        , total((size + page - 1) / page * page + page)
    {
        base = static_cast<unsigned char*>(
            ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        ::mprotect(base + total - page, page, PROT_NONE);
        // Places the buffer so that its last byte sits just before the guard page. In the example
        // above it starts at 12288 - 4096 - 5000 = 3192 bytes into the mapping.
        start = base + total - page - size;
    }
    // Unmaps the whole mapping, guard page included, from base rather than from start.
    ~GuardedBuffer() { ::munmap(base, total); }
    // Copying is deleted so that two objects never unmap the same mapping.
    GuardedBuffer(const GuardedBuffer&) = delete;
    GuardedBuffer& operator=(const GuardedBuffer&) = delete;

    // Returns start, the size-byte region, not the mapping's base.
    unsigned char* data() const { return start; }

private:
    std::size_t page;
    std::size_t total;
    unsigned char* base = nullptr;
    unsigned char* start = nullptr;
};

} // namespace

// initTestCase runs before every _data function. It reads the real program once and finds where
// its block and that block's section header lie, and the corrupted copies below are built from
// those offsets.
class TestVersion : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    QString exe;
    // The whole executable's bytes; each corrupted copy is a patched or cut copy of this.
    QByteArray exeImage;
    // The file offset of the version section's contents, found with FindElfSection.
    qint64 blockOffset = 0;
    // The file offset of the Elf64_Shdr whose sh_offset is blockOffset; 0 means it was not found.
    qint64 sectionHeader = 0;
    // The size look-up's result for the real program, used for the readIntoBuffer rows.
    DWORD exeBlockSize = 0;

    // Aborts the whole run if the file cannot be written in full. It returns the path so a data
    // row can use it directly.
    QString Write(const QString& name, const QByteArray& bytes)
    {
        const QString path = dir.filePath(name);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            qFatal("cannot write %s", qPrintable(path));
        return path;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        // The program under test is located through an environment variable set by the build.
        exe = qEnvironmentVariable("TALVEX_TEST_BINARY_DIR") + "/TALVEX_server";
        QFile file(exe);
        QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(exe));
        exeImage = file.readAll();
        exeBlockSize = platform::GetFileVersionInfoSizeA(QFile::encodeName(exe), nullptr);

        // Where the copies below are corrupted: the block, and the section
        // header that points at it.
        const std::span image(reinterpret_cast<const unsigned char*>(exeImage.constData()),
                              std::size_t(exeImage.size()));
        const auto section = platform::FindElfSection(image, platform::kVersionSectionName);
        QVERIFY(!section.empty());
        // The span covers the whole image, so the pointer difference is the section's offset in
        // the file.
        blockOffset = section.data() - image.data();
        // The header is read as ELF64, so the program under test must be a 64-bit ELF.
        Elf64_Ehdr elf;
        std::memcpy(&elf, image.data(), sizeof elf);
        // Steps through the section headers e_shentsize bytes at a time and stops at the first
        // whose offset matches the block's.
        for (unsigned i = 0; i < elf.e_shnum && !sectionHeader; ++i) {
            const qint64 at = qint64(elf.e_shoff) + qint64(i) * elf.e_shentsize;
            Elf64_Shdr s;
            std::memcpy(&s, image.data() + at, sizeof s);
            if (qint64(s.sh_offset) == blockOffset)
                sectionHeader = at;
        }
        // Offset 0 holds the ELF header, so a nonzero value means a section header was matched.
        QVERIFY(sectionHeader);
    }

    void removeZeroDots_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("shortened");
        QTest::newRow("1.0.0.4") << "1.0.0.4"_ba << "1.4"_ba;
        QTest::newRow("0.0.0.0") << "0.0.0.0"_ba << "0"_ba;
        QTest::newRow("1.0.0.0") << "1.0.0.0"_ba << "1.0"_ba;
        QTest::newRow("1.2.3.4") << "1.2.3.4"_ba << "1.2.3.4"_ba;
        QTest::newRow("2.10.0.3") << "2.10.0.3"_ba << "2.13"_ba;
        QTest::newRow("10.0.0.1") << "10.0.0.1"_ba << "11"_ba;
        QTest::newRow("3.0.10.0") << "3.0.10.0"_ba << "3.10"_ba;
        QTest::newRow("1.00.0.5") << "1.00.0.5"_ba << "1.05"_ba;
        // Removing the "0." at index 1 leaves "0." formed across the cut, and that is not removed.
        QTest::newRow("00.. is not scanned again") << "00.."_ba << "0."_ba;
        QTest::newRow("empty") << ""_ba << ""_ba;
    }
    void removeZeroDots()
    {
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, shortened);
        QCOMPARE(RemoveZeroDots(text), shortened);
    }

    // The block the build put into the program, read back from the file.
    void builtExecutable()
    {
        const QByteArray path = QFile::encodeName(exe);
        // Seeded with 7 so the next comparison shows that the look-up set the handle to 0.
        DWORD handle = 7;
        const DWORD size = platform::GetFileVersionInfoSizeA(path, &handle);
        QVERIFY(size > 0);
        QCOMPARE(handle, 0u);
        std::vector<unsigned char> block(size);
        QVERIFY(platform::GetFileVersionInfoA(path, 0, size, block.data()));

        const void* value = nullptr;
        UINT length = 0;
        QVERIFY(platform::VerQueryValueA(block.data(), TranslationPath.data(), &value, &length));
        QCOMPARE(length, 4u);
        QCOMPARE(QByteArray(static_cast<const char*>(value), 4), Bytes(OwnTranslation));

        QVERIFY(platform::VerQueryValueA(block.data(), OwnFileVersionPath.data(), &value, &length));
        // The length 8 counts the value's trailing NUL.
        QCOMPARE(length, 8u);
        QCOMPARE(QByteArray(static_cast<const char*>(value), 8), Bytes("1.0.0.4\0"sv));

        QCOMPARE(VersionOf(exe), "1.4"_ba);
    }

    // Files with no usable version: all give "0", none crashes. hasBlock
    // tells whether the size look-up still finds a (corrupt) block.
    void filesWithoutVersion_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("hasBlock");
        const qint64 fileSize = exeImage.size();

        // This test program carries no version block of its own.
        QTest::newRow("this test program") << QFile::decodeName(platform::TApplication::ExeName())
                                           << false;
        QTest::newRow("another executable") << QStringLiteral("/bin/sh") << false;
        QTest::newRow("missing file") << dir.filePath("missing") << false;
        QTest::newRow("directory") << dir.path() << false;
        QTest::newRow("text file") << Write("text.txt", "FileVersion 1.0.0.4\r\n") << false;
        QTest::newRow("empty file") << Write("empty", "") << false;
        const QString fifo = dir.filePath("fifo");
        // The row passes only if the look-ups return, rather than waiting for a writer that never
        // comes.
        QVERIFY(::mkfifo(QFile::encodeName(fifo), 0600) == 0);
        QTest::newRow("named pipe without a writer") << fifo << false;

        QTest::newRow("cut in half") << Write("half", exeImage.left(fileSize / 2)) << false;
        QTest::newRow("last byte cut off") << Write("cut1", exeImage.left(fileSize - 1)) << false;
        // Three bytes into the block, so the copy ends inside the block's magic.
        QTest::newRow("cut inside the block")
            << Write("cutblock", exeImage.left(blockOffset + 3)) << false;

        // The section starts at blockOffset, which is above 0, so a size of the whole file runs
        // past the end.
        QTest::newRow("section larger than the file")
            << Write("shsize", Patched(exeImage, sectionHeader + offsetof(Elf64_Shdr, sh_size),
                                      Le64(fileSize)))
            << false;
        // Only two bytes of the file remain after this offset.
        QTest::newRow("section starting near the end")
            << Write("shoffset", Patched(exeImage, sectionHeader + offsetof(Elf64_Shdr, sh_offset),
                                        Le64(fileSize - 2)))
            << false;
        // Eight bytes before the end is less than one 64-byte Elf64_Shdr.
        QTest::newRow("section headers past the end")
            << Write("eshoff",
                    Patched(exeImage, offsetof(Elf64_Ehdr, e_shoff), Le64(fileSize - 8)))
            << false;
        // Offset 4 in the block holds its 16-bit length; the rows on queryStaysInsideBlock use the
        // same offset.
        QTest::newRow("block longer than its section")
            << Write("blocklong", Patched(exeImage, blockOffset + 4, Le16(0xFFFF))) << false;
        QTest::newRow("block shorter than its header")
            << Write("blockshort", Patched(exeImage, blockOffset + 4, Le16(5))) << false;
        // The block's first four bytes are its magic.
        QTest::newRow("wrong magic")
            << Write("magic", Patched(exeImage, blockOffset, "XVXV")) << false;

        const qint64 firstEntry = blockOffset + platform::kVersionHeaderSize;
        // Entries follow one another with no gap: entry header, path, then the 4-byte translation
        // value. That puts the FileVersion entry's header right after them.
        const qint64 secondEntry = firstEntry + platform::kVersionEntryHeaderSize
            + TranslationPath.size() + OwnTranslation.size();
        // The block header is intact, so the size look-up still finds a block, but the queries
        // fail.
        QTest::newRow("translation path past the block")
            << Write("trpath", Patched(exeImage, firstEntry, Le16(0xFFFF))) << true;
        QTest::newRow("FileVersion value past the block")
            << Write("fvvalue", Patched(exeImage, secondEntry + 2, Le16(0xFFFF))) << true;
    }
    void filesWithoutVersion()
    {
        QFETCH(QString, path);
        QFETCH(bool, hasBlock);
        const QByteArray name = QFile::encodeName(path);
        QCOMPARE(platform::GetFileVersionInfoSizeA(name, nullptr) > 0, hasBlock);
        // Only when no block is found must the read fail; a corrupt block may still be read.
        if (!hasBlock) {
            std::vector<unsigned char> buffer(4096);
            QVERIFY(!platform::GetFileVersionInfoA(name, 0, DWORD(buffer.size()), buffer.data()));
        }
        // Every row, corrupt or missing, must come out as "0".
        QCOMPARE(VersionOf(path), "0"_ba);
    }

    // How the version is picked from blocks of other shapes.
    void versionOfBlock_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QByteArray>("version");
        const auto tr = TranslationPath;
        auto fv = [](const char* key) { return "\\StringFileInfo\\"s + key + "\\FileVersion"; };
        const std::string key04090000 = fv("04090000"), key040004E4 = fv("040004E4"),
                          key040904E4 = fv("040904E4"), emptyKey = fv(""),
                          lowerCase = fv("041904e3");

        QTest::newRow("own block in ELF32")
            << Elf32(Block({{tr, OwnTranslation}, {OwnFileVersionPath, "1.0.0.4\0"sv}}))
            << "1.4"_ba;
        QTest::newRow("0409 with 0000")
            << Elf64(Block({{tr, "\x09\x04\x00\x00"sv}, {key04090000, "2.10.0.3\0"sv}}))
            << "2.13"_ba;
        QTest::newRow("0400 with 04E4")
            << Elf64(Block({{tr, "\x00\x04\xE4\x04"sv}, {key040004E4, "1.2.3.4\0"sv}}))
            << "1.2.3.4"_ba;
        // Keys are compared as written, so the lower-case key matches nothing and the version is
        // "0".
        QTest::newRow("lower-case key is another key")
            << Elf64(Block({{tr, OwnTranslation}, {lowerCase, "1.0.0.4\0"sv}})) << "0"_ba;
        // Only the first four bytes of the translation pick the key, so the "9.9" entry under the
        // own key is skipped.
        QTest::newRow("only the first translation counts")
            << Elf64(Block({{tr, "\x09\x04\xE4\x04\x19\x04\xE3\x04"sv},
                            {OwnFileVersionPath, "9.9\0"sv},
                            {key040904E4, "3.0.10.0\0"sv}}))
            << "3.10"_ba;
        // A translation shorter than four bytes selects the key with nothing between the slashes.
        QTest::newRow("translation of 3 bytes: empty key")
            << Elf64(Block({{tr, "\x19\x04\xE3"sv},
                            {OwnFileVersionPath, "9.9\0"sv},
                            {emptyKey, "1.0.0.5\0"sv}}))
            << "1.5"_ba;
        QTest::newRow("no translation: empty key")
            << Elf64(Block({{emptyKey, "1.0.0.6\0"sv}})) << "1.6"_ba;
        // A value that is only its NUL is empty text, which comes out as "0".
        QTest::newRow("FileVersion of length 1")
            << Elf64(Block({{tr, OwnTranslation}, {OwnFileVersionPath, "\0"sv}})) << "0"_ba;
        QTest::newRow("FileVersion of length 2")
            << Elf64(Block({{tr, OwnTranslation}, {OwnFileVersionPath, "5\0"sv}})) << "5"_ba;
        // The text ends at the first NUL, so ".7" is ignored.
        QTest::newRow("FileVersion ends at its NUL")
            << Elf64(Block({{tr, OwnTranslation}, {OwnFileVersionPath, "1.0.0.4\0.7"sv}}))
            << "1.4"_ba;
        // With no NUL the value ends at its length, and the next entry's bytes are not taken into
        // it.
        QTest::newRow("FileVersion without NUL, more entries after it")
            << Elf64(Block({{tr, OwnTranslation}, {OwnFileVersionPath, "1.0.0.4"sv}, {"x", "y"}}))
            << "1.4"_ba;
        QTest::newRow("no FileVersion")
            << Elf64(Block({{tr, OwnTranslation}})) << "0"_ba;
    }
    void versionOfBlock()
    {
        QFETCH(QByteArray, file);
        QFETCH(QByteArray, version);
        // The data tag is the file name, so every row writes its own file.
        QCOMPARE(VersionOf(Write(QTest::currentDataTag(), file)), version);
    }

    // A query on a corrupt block placed flush against an inaccessible page
    // must neither crash nor answer from bytes outside the block.
    void queryStaysInsideBlock_data()
    {
        QTest::addColumn<QByteArray>("block");
        QTest::addColumn<bool>("found");
        const QByteArray own = Block({{TranslationPath, OwnTranslation}});
        // The second entry's value ends the block, so a correct answer ends exactly at the guard
        // page.
        QTest::newRow("value is the block's last bytes")
            << Block({{"\\x", "1"}, {TranslationPath, OwnTranslation}}) << true;
        QTest::newRow("entry header cut short")
            << Patched(Block({{"\\x", "1"}}), 4, Le16(platform::kVersionHeaderSize + 3)) << false;
        QTest::newRow("path past the block") << Patched(own, 6, Le16(0xFFFF)) << false;
        QTest::newRow("value past the block") << Patched(own, 8, Le16(5)) << false;
        // A length one short cuts off the value's last byte.
        QTest::newRow("length cuts the value") << Patched(own, 4, Le16(own.size() - 1)) << false;
        QTest::newRow("length shorter than the header") << Patched(own, 4, Le16(5)) << false;
        QTest::newRow("wrong magic") << Patched(own, 0, "TVXW") << false;
        QTest::newRow("wanted path is only a prefix")
            << Block({{"\\VarFileInfo\\TranslationX", OwnTranslation}}) << false;
    }
    void queryStaysInsideBlock()
    {
        QFETCH(QByteArray, block);
        QFETCH(bool, found);
        GuardedBuffer buffer(block.size());
        std::memcpy(buffer.data(), block.constData(), block.size());
        // Seeded with non-null values so a failing query must be seen to clear both outputs.
        const void* value = &block;
        UINT length = 99;
        QCOMPARE(platform::VerQueryValueA(buffer.data(), TranslationPath.data(), &value, &length),
                 found);
        if (found) {
            QCOMPARE(length, 4u);
            // The value must end at the block's last byte, which is flush with the guard page.
            QVERIFY(static_cast<const unsigned char*>(value) + length
                    == buffer.data() + block.size());
        } else {
            QVERIFY(!value);
            QCOMPARE(length, 0u);
        }
    }

    // Reading the program's block into buffers of other sizes: nothing is
    // written past the buffer, and queries on a short copy stay inside it.
    void readIntoBuffer_data()
    {
        QTest::addColumn<DWORD>("size");
        QTest::addColumn<bool>("read");
        QTest::addColumn<bool>("hasTranslation");
        QTest::addColumn<bool>("hasFileVersion");
        const DWORD header = platform::kVersionHeaderSize;
        QTest::newRow("too small for the header") << header - 1 << false << false << false;
        QTest::newRow("header only") << header << true << false << false;
        // The program's block ends with the FileVersion value, so one byte short loses only that
        // value and keeps the translation.
        QTest::newRow("one byte short") << exeBlockSize - 1 << true << true << false;
        QTest::newRow("exact") << exeBlockSize << true << true << true;
        QTest::newRow("room to spare") << exeBlockSize + 10 << true << true << true;
    }
    void readIntoBuffer()
    {
        QFETCH(DWORD, size);
        QFETCH(bool, read);
        QFETCH(bool, hasTranslation);
        QFETCH(bool, hasFileVersion);
        // Exactly size bytes before the guard page, so any write past size by GetFileVersionInfoA
        // faults.
        GuardedBuffer buffer(size);
        const QByteArray path = QFile::encodeName(exe);
        QCOMPARE(platform::GetFileVersionInfoA(path, 0, size, buffer.data()), read);
        if (!read)
            return;
        const void* value = nullptr;
        UINT length = 0;
        QCOMPARE(platform::VerQueryValueA(buffer.data(), TranslationPath.data(), &value, &length),
                 hasTranslation);
        QCOMPARE(
            platform::VerQueryValueA(buffer.data(), OwnFileVersionPath.data(), &value, &length),
            hasFileVersion);
    }
};

// Runs with a core application only, since none of these tests needs a window.
QTEST_GUILESS_MAIN(TestVersion)
#include "test_version.moc"
