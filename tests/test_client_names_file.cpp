// The client-names file: its line format, and loading and saving real files
// in a temporary directory, failures included.

#include "platform/Exceptions.h"
#include "platform/files/Files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <memory>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace platform;

// What loadRefuses puts at the file's path before loading: nothing, a directory, a FIFO or a
// regular file.
enum Entry { NoEntry, Directory, Fifo, RegularFile };
Q_DECLARE_METATYPE(Entry)

namespace {

// A byte string from a literal, embedded NULs included.
template <qsizetype N>
QByteArray bytes(const char (&text)[N])
{
    // N counts the literal's closing NUL, so N - 1 keeps every byte before it: bytes("a\0b") is
    // three bytes, where the one-pointer constructor would stop at the first NUL.
    return QByteArray(text, N - 1);
}

// What action raised, as "<class>: <message>"; empty when it returned.
QByteArray raised(const std::function<void()>& action)
{
    // Only these three exception types become text; any other passes through to the caller.
    try {
        action();
    } catch (const EFOpenError& e) {
        return QByteArray("EFOpenError: ") + e.what();
    } catch (const EFCreateError& e) {
        return QByteArray("EFCreateError: ") + e.what();
    } catch (const EWriteError& e) {
        return QByteArray("EWriteError: ") + e.what();
    }
    return {};
}

// How a forked child runs an action.
struct Conditions {
    // Effective root ignores permission bits, so rows that test a refusal by mode drop to the ids
    // named in raisedInChild. RLIM_INFINITY means no limit is set.
    bool withoutRootOverride = false; // as nobody when we are root
    rlim_t fileSizeLimit = RLIM_INFINITY;
};

// raised(action) in a forked child under conditions, reported back through
// a pipe. A child that cannot set the conditions up answers "skip: <why>".
QByteArray raisedInChild(const Conditions& conditions, const QByteArray& directory,
    const std::function<void()>& action)
{
    // The child's changes to its ids, limits and signals cannot be undone, so they are made in a
    // forked copy, and only the text of the outcome comes back through this pipe.
    int channel[2];
    if (::pipe(channel) != 0)
        return "skip: no pipe";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        const QByteArray answer = [&]() -> QByteArray {
            // Groups, then group id, then user id: once the user id is dropped, the process could
            // no longer change its group. Any failure here becomes a skip, not a test failure.
            if (conditions.withoutRootOverride && ::geteuid() == 0
                && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
                return "skip: cannot drop root's privileges";
            // The dropped user must still reach the test files; init opens the temporary root to
            // 0755 for this.
            if (::access(directory.constData(), X_OK) != 0)
                return "skip: the temporary directory is out of nobody's reach";
            // By default SIGXFSZ ends the process on a write past the limit, so it is ignored
            // here. Ignoring it turns such a write into a short count or EFBIG, which SaveFile has
            // to report as a write error.
            if (conditions.fileSizeLimit != RLIM_INFINITY) {
                // Ignored, SIGXFSZ turns a write past the limit into a short
                // count or EFBIG, as a full disk would.
                ::signal(SIGXFSZ, SIG_IGN);
                // Soft and hard limits are set to the same value, so the child cannot raise its
                // limit again.
                const rlimit limit{conditions.fileSizeLimit, conditions.fileSizeLimit};
                if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
                    return "skip: cannot limit the file size";
            }
            return raised(action);
        }();
        // The answer goes out in one write. A short write gives exit status 1, which the parent
        // reports as a failed child. _exit skips the exit handlers and destructors this forked
        // copy of the test process would otherwise run.
        const bool sent = ::write(channel[1], answer.constData(), answer.size()) == answer.size();
        ::_exit(sent ? 0 : 1);
    }
    ::close(channel[1]);
    QByteArray answer;
    char buffer[4096];
    // Reads until end of file. That comes once the child's end closes when it exits, because the
    // parent closed its own write end just before. Reads cut by EINTR are retried, and any other
    // error ends the loop.
    for (ssize_t count; (count = ::read(channel[0], buffer, sizeof buffer)) != 0;) {
        if (count > 0)
            answer.append(buffer, count);
        else if (errno != EINTR)
            break;
    }
    ::close(channel[0]);
    int status = 0;
    // Retried on EINTR so that the child's status is read once it has exited.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by a signal or unable to send its answer gives a text that no expected value
    // matches.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "the child failed";
    // Empty when the action returned without raising.
    return answer;
}

// "<unreadable>" tells a missing file from an empty one; rows expect it where no file may exist.
QByteArray readBytes(const QByteArray& path)
{
    QFile file(QString::fromLocal8Bit(path));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// The mode is set after the content is written, so a read-only mode such as 0444 can still be
// given to a file with content, and the umask does not affect it. A failed check here returns from
// this helper only.
void writeBytes(const QByteArray& path, const QByteArray& content, int mode)
{
    QFile file(QString::fromLocal8Bit(path));
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(content), content.size());
    file.close();
    QCOMPARE(::chmod(path.constData(), mode), 0);
}

// What the symbolic link at path holds; empty when path is no link.
QByteArray linkText(const QByteArray& path)
{
    char text[4096];
    // readlink does not end the text with a NUL, so only the returned length is used.
    const ssize_t length = ::readlink(path.constData(), text, sizeof text);
    return length < 0 ? QByteArray() : QByteArray(text, length);
}

int modeOf(const QByteArray& path)
{
    struct stat status;
    // stat follows links, so for a link this gives the mode of the file it leads to. Masking with
    // 07777 keeps the permission bits and drops the file type; -1 means there is no such file.
    return ::stat(path.constData(), &status) == 0 ? int(status.st_mode & 07777) : -1;
}

// The entries of a directory, hidden ones included: a temporary left behind shows here.
QStringList entriesOf(const QByteArray& directory)
{
    // Sorted by name, so the result can be compared with a list written in that order.
    return QDir(QString::fromLocal8Bit(directory))
        .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// An open descriptor holding a flock on path for as long as it lives.
struct HeldLock {
    // An operation of 0 means no lock is taken. An exclusive lock needs a descriptor opened for
    // writing, a shared one opens for reading. A failure ends the whole run, since no row could
    // mean anything without its lock.
    HeldLock(const QByteArray& path, int operation)
    {
        if (operation == 0)
            return;
        fd = ::open(path.constData(), operation == LOCK_EX ? O_WRONLY : O_RDONLY);
        if (fd < 0 || ::flock(fd, operation) != 0)
            qFatal("cannot lock %s", path.constData());
    }
    ~HeldLock()
    {
        if (fd >= 0)
            ::close(fd);
    }
    // -1 while no descriptor is held, so the destructor closes only one that was opened.
    int fd = -1;
};

} // namespace

// Each test function and data row starts in a fresh temporary tree made by init and removed by
// cleanup.
class TestClientNamesFile : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void fileContentsLoadAndSaveBack_data();
    void fileContentsLoadAndSaveBack();
    void listsSurviveTheRoundTrip_data();
    void listsSurviveTheRoundTrip();
    void extractFilePath_data();
    void extractFilePath();

    void saveWritesWholeFile_data();
    void saveWritesWholeFile();
    void saveThroughSymlinkKeepsTheLink_data();
    void saveThroughSymlinkKeepsTheLink();
    void loadRefuses_data();
    void loadRefuses();
    void saveRefusesAndKeepsPreviousFile_data();
    void saveRefusesAndKeepsPreviousFile();
    void saveInUnwritableDirectory_data();
    void saveInUnwritableDirectory();
    void concurrentSavesAndLoadsSeeOnlyWholeFiles();

private:
    // Owns the temporary tree; resetting it deletes everything the test made.
    std::unique_ptr<QTemporaryDir> root;
    QByteArray directory; // stands for the executable's directory, with its '/'
    QByteArray path; // ClientNames.dat in it
    QByteArray elsewhere; // another directory, with its '/', where links lead
};

void TestClientNamesFile::init()
{
    // Each test gets two sibling directories, exe/ and synced/, under a new root.
    root = std::make_unique<QTemporaryDir>();
    QVERIFY(root->isValid());
    // Reachable by nobody, for the tests that run without root's override.
    QCOMPARE(::chmod(QFile::encodeName(root->path()).constData(), 0755), 0);
    directory = QFile::encodeName(root->path()) + "/exe/";
    QCOMPARE(::mkdir(directory.constData(), 0755), 0);
    path = directory + "ClientNames.dat";
    elsewhere = QFile::encodeName(root->path()) + "/synced/";
    QCOMPARE(::mkdir(elsewhere.constData(), 0755), 0);
}

void TestClientNamesFile::cleanup()
{
    // A read-only one could not be emptied.
    ::chmod(directory.constData(), 0755);
    ::chmod(elsewhere.constData(), 0755);
    // Deletes the tree; this must come after the modes above are restored.
    root.reset();
}

// Each row: raw bytes, the lines they load as, and what saving that list writes back. CR, LF and
// CR LF each end a line, so LF then CR ends two lines and makes an empty one. A NUL ends the text.
// Saving puts CR LF after every line, the last one included.
void TestClientNamesFile::fileContentsLoadAndSaveBack_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QByteArrayList>("lines");
    QTest::addColumn<QByteArray>("savedBack");

    const QByteArray ab = bytes("a\r\nb\r\n");
    const QByteArray aEmptyB = bytes("a\r\n\r\nb\r\n");
    QTest::newRow("a CR LF b CR LF") << bytes("a\r\nb\r\n") << QByteArrayList{"a", "b"} << ab;
    QTest::newRow("a CR LF b") << bytes("a\r\nb") << QByteArrayList{"a", "b"} << ab;
    QTest::newRow("a LF b") << bytes("a\nb") << QByteArrayList{"a", "b"} << ab;
    QTest::newRow("a CR b") << bytes("a\rb") << QByteArrayList{"a", "b"} << ab;
    QTest::newRow("a CR LF CR LF b") << bytes("a\r\n\r\nb") << QByteArrayList{"a", "", "b"} << aEmptyB;
    QTest::newRow("a LF CR b") << bytes("a\n\rb") << QByteArrayList{"a", "", "b"} << aEmptyB;
    // The first CR ends "a"; the CR LF after it ends an empty line.
    QTest::newRow("a CR CR LF") << bytes("a\r\r\n") << QByteArrayList{"a", ""} << bytes("a\r\n\r\n");
    QTest::newRow("lone CR at the end") << bytes("a\r") << QByteArrayList{"a"} << bytes("a\r\n");
    QTest::newRow("NUL in the middle") << bytes("a\r\nb\0c\r\nd\r\n") << QByteArrayList{"a", "b"} << ab;
    // Nothing comes before the NUL, so there are no lines at all, not even one empty line.
    QTest::newRow("NUL first") << bytes("\0a\r\n") << QByteArrayList{} << QByteArray();
    QTest::newRow("zero bytes") << QByteArray() << QByteArrayList{} << QByteArray();
    // One line end gives one empty entry, where zero bytes give no entry.
    QTest::newRow("one line end") << bytes("\r\n") << QByteArrayList{""} << bytes("\r\n");
    QTest::newRow("duplicates and empty entries")
        << bytes("\n10.0.0.2\n\n10.0.0.2") << QByteArrayList{"", "10.0.0.2", "", "10.0.0.2"}
        << bytes("\r\n10.0.0.2\r\n\r\n10.0.0.2\r\n");
    QTest::newRow("out of order, order kept") << bytes("10.0.0.9\n10.0.0.10\r")
                                             << QByteArrayList{"10.0.0.9", "10.0.0.10"}
                                             << bytes("10.0.0.9\r\n10.0.0.10\r\n");
    QTest::newRow("blanks and 8-bit bytes kept")
        << bytes(" 10.0.0.1 \r\n\t\xE9\xFF\x01\r\n") << QByteArrayList{" 10.0.0.1 ", "\t\xE9\xFF\x01"}
        << bytes(" 10.0.0.1 \r\n\t\xE9\xFF\x01\r\n");
    const QByteArray longLine(5000, 'x');
    // A line of 5000 bytes loads whole.
    QTest::newRow("line longer than 4095 bytes")
        << longLine + "\ny" << QByteArrayList{longLine, "y"} << longLine + "\r\ny\r\n";
}

// What a file loads as, and what the next save writes for that list.
void TestClientNamesFile::fileContentsLoadAndSaveBack()
{
    QFETCH(QByteArray, file);
    QFETCH(QByteArrayList, lines);
    QFETCH(QByteArray, savedBack);

    const QByteArrayList loaded = TextToLines(file);
    QCOMPARE(loaded, lines);
    QCOMPARE(LinesToText(loaded), savedBack);
}

// Entries without CR, LF or NUL come back unchanged after saving and loading, empty entries and
// their order included.
void TestClientNamesFile::listsSurviveTheRoundTrip_data()
{
    QTest::addColumn<QByteArrayList>("lines");
    QTest::newRow("empty list") << QByteArrayList{};
    QTest::newRow("one empty entry") << QByteArrayList{""};
    QTest::newRow("empty entries around one") << QByteArrayList{"", "", "10.0.0.1", ""};
    QTest::newRow("blanks and 8-bit bytes") << QByteArrayList{" ", "a b", "\xE9\xFF", "\x7F\x01"};
    QTest::newRow("long entry") << QByteArrayList{QByteArray(70000, 'z'), "10.0.0.1"};
}

void TestClientNamesFile::listsSurviveTheRoundTrip()
{
    QFETCH(QByteArrayList, lines);
    QCOMPARE(TextToLines(LinesToText(lines)), lines);
}

// The directory part keeps everything up to and including the last '/'. A name with no '/' gives
// an empty path, and a name ending in '/' is returned whole.
void TestClientNamesFile::extractFilePath_data()
{
    QTest::addColumn<QByteArray>("fileName");
    QTest::addColumn<QByteArray>("directory");
    QTest::newRow("executable") << QByteArray("/opt/talvex/TALVEX_server") << QByteArray("/opt/talvex/");
    QTest::newRow("in the root") << QByteArray("/TALVEX_server") << QByteArray("/");
    QTest::newRow("no directory") << QByteArray("TALVEX_server") << QByteArray();
    QTest::newRow("directory itself") << QByteArray("/opt/talvex/") << QByteArray("/opt/talvex/");
}

void TestClientNamesFile::extractFilePath()
{
    QFETCH(QByteArray, fileName);
    QFETCH(QByteArray, directory);
    QCOMPARE(ExtractFilePath(fileName), directory);
}

void TestClientNamesFile::saveWritesWholeFile_data()
{
    QTest::addColumn<int>("previousMode"); // -1: no previous file
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<int>("expectedMode");

    // The test runs under umask 027.
    QTest::newRow("new file, mode from the umask") << -1 << bytes("10.0.0.1\r\n\0\xFF\r\n") << 0640;
    QTest::newRow("new file, empty list") << -1 << QByteArray() << 0640;
    QTest::newRow("over a longer file, its mode kept") << 0604 << bytes("10.0.0.2\r\n") << 0604;
    QTest::newRow("over a file, empty list") << 0600 << QByteArray() << 0600;
}

void TestClientNamesFile::saveWritesWholeFile()
{
    QFETCH(int, previousMode);
    QFETCH(QByteArray, content);
    QFETCH(int, expectedMode);

    // The previous file is 50 long lines, longer than any row's content, so a tail left over from
    // it would show in the comparison below.
    if (previousMode >= 0)
        writeBytes(path, LinesToText(QByteArrayList(50, "192.168.100.100")), previousMode);
    // The rows' 0640 for a new file follows from this umask. It is put back right after the call,
    // so later tests see the old umask.
    const mode_t umaskBefore = ::umask(027);
    const QByteArray error = raised([&] { SaveFile(path, content); });
    ::umask(umaskBefore);

    QCOMPARE(error, QByteArray());
    QCOMPARE(readBytes(path), content);
    QCOMPARE(LoadFile(path), content);
    QCOMPARE(modeOf(path), expectedMode);
    // Only the file itself is left in the directory, with no temporary beside it.
    QCOMPARE(entriesOf(directory), QStringList{"ClientNames.dat"});
}

// ClientNames.dat a link into another directory, as an operator keeps the
// list in a synced folder: the link stays, and the file it leads to is
// replaced or created there.
void TestClientNamesFile::saveThroughSymlinkKeepsTheLink_data()
{
    QTest::addColumn<bool>("previousFile");
    QTest::addColumn<bool>("throughAnotherLink"); // ClientNames.dat -> alias.dat -> shared.dat
    QTest::addColumn<int>("elsewhereMode");
    QTest::addColumn<QByteArray>("expected"); // %s: the path of ClientNames.dat

    QTest::newRow("to an existing file") << true << false << 0755 << QByteArray();
    QTest::newRow("dangling: its file is created") << false << false << 0755 << QByteArray();
    QTest::newRow("to a dangling link: the last one's file is created")
        << false << true << 0755 << QByteArray();
    QTest::newRow("dangling, into a directory that cannot be written")
        << false << false << 0555 << QByteArray("EFCreateError: Cannot create file %s");
}

void TestClientNamesFile::saveThroughSymlinkKeepsTheLink()
{
    QFETCH(bool, previousFile);
    QFETCH(bool, throughAnotherLink);
    QFETCH(int, elsewhereMode);
    QFETCH(QByteArray, expected);

    // The relative link "../synced/shared.dat" is read from exe/ and leads here.
    const QByteArray shared = elsewhere + "shared.dat";
    if (previousFile)
        writeBytes(shared, LinesToText(QByteArrayList(50, "192.168.100.100")), 0604);
    // Relative, so that it leads somewhere else when read against the working directory.
    QByteArray link = "../synced/shared.dat";
    // alias.dat sits in synced/ and points to "shared.dat", read relative to synced/.
    if (throughAnotherLink) {
        link = elsewhere + "alias.dat";
        QCOMPARE(::symlink("shared.dat", link.constData()), 0);
    }
    QCOMPARE(::symlink(link.constData(), path.constData()), 0);
    // The mode is set only after the links exist, because symlink in a 0555 directory would fail.
    QCOMPARE(::chmod(elsewhere.constData(), elsewhereMode), 0);

    const QByteArray content = "10.0.0.2\r\n";
    const mode_t umaskBefore = ::umask(027);
    // Only the row with the read-only directory runs without root's override, so that creating the
    // file there is really refused.
    const QByteArray answer =
        raisedInChild({elsewhereMode != 0755}, directory, [&] { SaveFile(path, content); });
    ::umask(umaskBefore);
    if (answer.startsWith("skip: "))
        QSKIP(answer.constData());

    const bool saved = expected.isEmpty();
    // The link text must be unchanged, so the save has written to the file the link leads to and
    // has not put a file in the link's place.
    QCOMPARE(answer, expected.replace("%s", path));
    QCOMPARE(linkText(path), link);
    QCOMPARE(readBytes(shared), saved ? content : QByteArray("<unreadable>"));
    if (saved)
        QCOMPARE(modeOf(shared), previousFile ? 0604 : 0640);
    QStringList entries;
    if (throughAnotherLink)
        entries << "alias.dat";
    if (saved)
        entries << "shared.dat";
    QCOMPARE(entriesOf(elsewhere), entries);
    QCOMPARE(entriesOf(directory), QStringList{"ClientNames.dat"});
}

void TestClientNamesFile::loadRefuses_data()
{
    QTest::addColumn<Entry>("entry");
    QTest::addColumn<int>("fileMode");
    QTest::addColumn<int>("lockHeld");
    QTest::addColumn<bool>("withoutRootOverride");
    QTest::addColumn<bool>("exists");

    // The handler loads only what FileExists reports; the rest must still refuse.
    QTest::newRow("missing") << NoEntry << 0 << 0 << false << false;
    QTest::newRow("a directory") << Directory << 0755 << 0 << false << false;
    QTest::newRow("a FIFO, not a file") << Fifo << 0644 << 0 << false << true;
    // 0200 grants only writing, so it refuses only when root's override is off.
    QTest::newRow("no read permission") << RegularFile << 0200 << 0 << true << true;
    QTest::newRow("held for writing by another program") << RegularFile << 0644 << LOCK_EX << false << true;
}

void TestClientNamesFile::loadRefuses()
{
    QFETCH(Entry, entry);
    QFETCH(int, fileMode);
    QFETCH(int, lockHeld);
    QFETCH(bool, withoutRootOverride);
    QFETCH(bool, exists);

    if (entry == Directory)
        QCOMPARE(::mkdir(path.constData(), fileMode), 0);
    if (entry == Fifo)
        QCOMPARE(::mkfifo(path.constData(), fileMode), 0);
    if (entry == RegularFile)
        writeBytes(path, "10.0.0.1\r\n", fileMode);
    // For entries that are not regular files lockHeld is 0, so no lock is taken.
    const HeldLock lock(path, lockHeld);

    // FileExists is checked in this process, apart from the load in the child.
    QCOMPARE(FileExists(path), exists);
    const QByteArray answer = raisedInChild({withoutRootOverride}, directory, [&] { LoadFile(path); });
    if (answer.startsWith("skip: "))
        QSKIP(answer.constData());
    QCOMPARE(answer, "EFOpenError: Cannot open file " + path);
}

void TestClientNamesFile::saveRefusesAndKeepsPreviousFile_data()
{
    QTest::addColumn<int>("directoryMode");
    QTest::addColumn<int>("fileMode");
    QTest::addColumn<int>("lockHeld");
    QTest::addColumn<bool>("withoutRootOverride");
    QTest::addColumn<qint64>("fileSizeLimit"); // 0: none
    QTest::addColumn<QByteArray>("expected"); // %s: the path of ClientNames.dat

    const QByteArray cannotCreate = "EFCreateError: Cannot create file %s";
    // A read-only file in a writable directory (0777) is still refused, so the save does not get
    // past the file's mode through its directory.
    QTest::newRow("directory not writable, file read-only") << 0555 << 0444 << 0 << true << qint64(0)
                                                            << cannotCreate;
    QTest::newRow("file read-only") << 0777 << 0444 << 0 << true << qint64(0) << cannotCreate;
    QTest::newRow("file held by another program") << 0755 << 0644 << LOCK_SH << false << qint64(0)
                                                  << cannotCreate;
    QTest::newRow("write cut short by a file size limit")
        << 0755 << 0644 << 0 << false << qint64(64) << QByteArray("EWriteError: Stream write error");
}

void TestClientNamesFile::saveRefusesAndKeepsPreviousFile()
{
    QFETCH(int, directoryMode);
    QFETCH(int, fileMode);
    QFETCH(int, lockHeld);
    QFETCH(bool, withoutRootOverride);
    QFETCH(qint64, fileSizeLimit);
    QFETCH(QByteArray, expected);

    // After any refusal the file must still hold these two lines, keep its mode, and have no
    // temporary beside it.
    const QByteArray previous = "10.0.0.1\r\n10.0.0.2\r\n";
    writeBytes(path, previous, fileMode);
    QCOMPARE(::chmod(directory.constData(), directoryMode), 0);
    const HeldLock lock(path, lockHeld);

    // A limit of 0 in the table means no limit.
    const Conditions conditions{withoutRootOverride, fileSizeLimit ? rlim_t(fileSizeLimit) : RLIM_INFINITY};
    const QByteArray answer = raisedInChild(conditions, directory,
        [&] { SaveFile(path, LinesToText(QByteArrayList(200, "192.168.100.100"))); });
    if (answer.startsWith("skip: "))
        QSKIP(answer.constData());

    QCOMPARE(answer, expected.replace("%s", path));
    QCOMPARE(readBytes(path), previous);
    QCOMPARE(modeOf(path), fileMode);
    QCOMPARE(entriesOf(directory), QStringList{"ClientNames.dat"});
}

// A directory the user cannot write: a writable file there is written in
// place; without one there is nothing to write into.
void TestClientNamesFile::saveInUnwritableDirectory_data()
{
    // Unlike saveRefusesAndKeepsPreviousFile, a cut-short write here leaves the first 64 bytes and
    // not the previous content.
    QTest::addColumn<bool>("previousFile");
    QTest::addColumn<qint64>("fileSizeLimit"); // 0: none
    QTest::addColumn<QByteArray>("expected");  // %s: the path of ClientNames.dat
    QTest::addColumn<QByteArray>("left");      // what the file holds then

    const QByteArray content = LinesToText(QByteArrayList(200, "192.168.100.100"));
    QTest::newRow("writable file: written in place") << true << qint64(0) << QByteArray() << content;
    QTest::newRow("writable file, write cut short: a prefix is left")
        << true << qint64(64) << QByteArray("EWriteError: Stream write error") << content.left(64);
    QTest::newRow("no file") << false << qint64(0) << QByteArray("EFCreateError: Cannot create file %s")
                             << QByteArray("<unreadable>");
}

void TestClientNamesFile::saveInUnwritableDirectory()
{
    QFETCH(bool, previousFile);
    QFETCH(qint64, fileSizeLimit);
    QFETCH(QByteArray, expected);
    QFETCH(QByteArray, left);

    if (previousFile)
        writeBytes(path, "10.0.0.1\r\n", 0666);
    QCOMPARE(::chmod(directory.constData(), 0555), 0);

    // Always without root's override, since root could create files in the 0555 directory.
    const Conditions conditions{true, fileSizeLimit ? rlim_t(fileSizeLimit) : RLIM_INFINITY};
    const QByteArray answer = raisedInChild(conditions, directory,
        [&] { SaveFile(path, LinesToText(QByteArrayList(200, "192.168.100.100"))); });
    if (answer.startsWith("skip: "))
        QSKIP(answer.constData());

    QCOMPARE(answer, expected.replace("%s", path));
    QCOMPARE(readBytes(path), left);
    if (previousFile)
        QCOMPARE(modeOf(path), 0666);
    // With no previous file, the directory stays empty.
    QCOMPARE(entriesOf(directory), previousFile ? QStringList{"ClientNames.dat"} : QStringList{});
}

// Two programs saving while a third loads: every load sees one whole file,
// and no temporary outlives the saves.
void TestClientNamesFile::concurrentSavesAndLoadsSeeOnlyWholeFiles()
{
    // Two contents of different lengths, so a torn or mixed file would match neither. The first is
    // saved before the savers start, so every load can find a whole file.
    const QByteArray contents[] = {
        LinesToText(QByteArrayList(300, "10.0.0.1")),
        LinesToText(QByteArrayList(200, "192.168.100.200")),
    };
    SaveFile(path, contents[0]);

    QList<pid_t> savers;
    for (const QByteArray& content : contents) {
        // Each child saves its own content 100 times. A create refusal counts as normal, because
        // the other child may hold the file; any other error ends the child with status 1.
        const pid_t saver = ::fork();
        if (saver == 0) {
            for (int i = 0; i < 100; ++i) {
                // Refused while the other holds the file: that is not a fault.
                const QByteArray error = raised([&] { SaveFile(path, content); });
                if (!error.isEmpty() && !error.startsWith("EFCreateError: "))
                    ::_exit(1);
            }
            ::_exit(0);
        }
        QVERIFY(saver > 0);
        savers.append(saver);
    }

    // The parent loads again and again until both savers are reaped. Each load must equal one of
    // the two contents exactly; an open refusal while a saver holds the file is allowed.
    while (!savers.isEmpty()) {
        try {
            const QByteArray loaded = LoadFile(path);
            QVERIFY(loaded == contents[0] || loaded == contents[1]);
        } catch (const EFOpenError&) {
            // held by a saver just then
        }
        int status = 0;
        // WNOHANG keeps the loads going while the savers are still working.
        const pid_t done = ::waitpid(-1, &status, WNOHANG);
        if (done > 0) {
            QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            savers.removeOne(done);
        }
    }
    // No temporary outlives the competing saves.
    QCOMPARE(entriesOf(directory), QStringList{"ClientNames.dat"});
}

QTEST_APPLESS_MAIN(TestClientNamesFile)
#include "test_client_names_file.moc"
