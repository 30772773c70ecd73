// Where spool files may be made: a directory made private, or one of this
// user's; a planted link, another user's directory, a file in its place, a
// linked directory others can write refused, and nothing of the relay's
// written there; a name swapped after the check does not lead the files
// away.

#include "platform/sockets/spool/SpoolDirectory.h"
#include "platform/sockets/spool/SpoolFile.h"

#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace platform;

namespace {

// A user id that is not ours, for what another user made.
constexpr uid_t kOtherUser = 4321;

mode_t Mode(const QString& path)
{
    struct stat s = {};
    ::stat(QFile::encodeName(path).constData(), &s);
    return s.st_mode & 07777;
}

// A spool file in `spool`, through the two steps the spool takes.
std::unique_ptr<TSpoolFile> SpoolFileIn(const QString& spool)
{
    const std::unique_ptr<TSpoolDirectory> directory = TSpoolDirectory::Open(QFile::encodeName(spool));
    return directory ? TSpoolFile::Create(*directory) : nullptr;
}

} // namespace

class TestSpoolDirectory : public QObject {
    Q_OBJECT

private slots:
    void fitDirectoriesAreMadeOrKeptPrivate_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<mode_t>("targetMode"); // of a link's target, as the user set it
        QTest::addRow("missing, with missing parents") << "none" << mode_t(0);
        QTest::addRow("this user's, open to others") << "own 0755" << mode_t(0);
        QTest::addRow("this user's link to this user's directory") << "own link" << mode_t(0700);
        // The link is the user's choice: its target is theirs to share.
        QTest::addRow("this user's link to a directory shared with a group") << "own link" << mode_t(02775);
    }
    void fitDirectoriesAreMadeOrKeptPrivate()
    {
        QFETCH(QString, setup);
        QFETCH(mode_t, targetMode);
        QTemporaryDir home;
        const QString cache = home.path() + "/cache";
        QString spool = cache + "/TALVEX_server";
        if (setup == "own 0755") {
            QVERIFY(QDir().mkpath(spool));
            QVERIFY(::chmod(QFile::encodeName(spool).constData(), 0755) == 0);
        } else if (setup == "own link") {
            QVERIFY(QDir().mkpath(home.path() + "/elsewhere"));
            QVERIFY(QDir().mkpath(cache));
            QVERIFY(::chmod(QFile::encodeName(home.path() + "/elsewhere").constData(), targetMode) == 0);
            QVERIFY(QFile::link(home.path() + "/elsewhere", spool));
        }
        const std::unique_ptr<TSpoolFile> file = SpoolFileIn(spool);
        QVERIFY(file);
        QCOMPARE(Mode(spool), setup == "own link" ? targetMode : mode_t(0700));
        if (setup == "none")
            QCOMPARE(Mode(cache), mode_t(0700));
    }

    // Set up as root, who can give files away; the check itself goes by
    // ownership, which holds for root too.
    void unfitPlacesAreRefused_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addRow("a link another user planted, into this user's directory") << "foreign link";
        QTest::addRow("another user's directory") << "foreign directory";
        QTest::addRow("this user's link into another user's directory") << "own link to foreign";
        QTest::addRow("a file in its place") << "file";
        QTest::addRow("this user's link to a directory others can write") << "own link to open";
    }
    void unfitPlacesAreRefused()
    {
        QFETCH(QString, setup);
        if (setup != "file" && ::geteuid() != 0)
            QSKIP("giving a file to another user takes root");
        QTemporaryDir home;
        const QString spool = home.path() + "/TALVEX_server";
        const QString theirs = home.path() + "/theirs";
        const QString mine = home.path() + "/mine";
        const QString open = home.path() + "/open";
        QVERIFY(QDir().mkpath(theirs) && QDir().mkpath(mine) && QDir().mkpath(open));
        QVERIFY(::chmod(QFile::encodeName(mine).constData(), 0700) == 0);
        QVERIFY(::chmod(QFile::encodeName(open).constData(), 01777) == 0);
        QVERIFY(::chown(QFile::encodeName(theirs).constData(), kOtherUser, kOtherUser) == 0 || setup == "file");
        QVERIFY(::chmod(QFile::encodeName(theirs).constData(), 0700) == 0);
        if (setup == "foreign link")
            QVERIFY(QFile::link(mine, spool));
        if (setup == "own link to foreign")
            QVERIFY(QFile::link(theirs, spool));
        if (setup == "own link to open")
            QVERIFY(QFile::link(open, spool));
        if (setup == "foreign link")
            QVERIFY(::lchown(QFile::encodeName(spool).constData(), kOtherUser, kOtherUser) == 0);
        if (setup == "foreign directory")
            QVERIFY(QFile::rename(theirs, spool));
        if (setup == "file")
            QVERIFY(QFile(spool).open(QIODevice::WriteOnly));

        QVERIFY(!SpoolFileIn(spool));
        QVERIFY(errno == EPERM || errno == ENOTDIR);
        // Nothing made, no mode changed.
        const QString target = setup == "foreign directory" ? spool
                               : setup == "foreign link"    ? mine
                               : setup == "own link to open" ? open
                                                             : theirs;
        QCOMPARE(QDir(target).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden), QStringList());
        QCOMPARE(Mode(target), setup == "own link to open" ? mode_t(01777) : mode_t(0700));
    }

    // The directory checked, then its name swapped for a link to another
    // user's directory before the first file: the file is still made in
    // the one checked. Another user's directory that hands its group on to
    // what is made in it shows where the file went, name or none.
    void aNameSwappedAfterTheCheckLeadsNowhere()
    {
        if (::geteuid() != 0)
            QSKIP("giving a file to another user takes root");
        QTemporaryDir home;
        const QString spool = home.path() + "/TALVEX_server";
        const QString theirs = home.path() + "/theirs";
        QVERIFY(QDir().mkpath(theirs));
        QVERIFY(::chown(QFile::encodeName(theirs).constData(), kOtherUser, kOtherUser) == 0);
        QVERIFY(::chmod(QFile::encodeName(theirs).constData(), 02777) == 0);

        const std::unique_ptr<TSpoolDirectory> checked = TSpoolDirectory::Open(QFile::encodeName(spool));
        QVERIFY(checked);
        QVERIFY(QFile::rename(spool, home.path() + "/moved"));
        QVERIFY(QFile::link(theirs, spool));

        for (int i = 0; i < 10; ++i) {
            const std::unique_ptr<TSpoolFile> file = TSpoolFile::Create(*checked);
            QVERIFY(file);
            struct stat made = {};
            QVERIFY(::fstat(file->Descriptor(), &made) == 0);
            QCOMPARE(made.st_gid, ::getegid());
        }
        QCOMPARE(QDir(theirs).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden), QStringList());
    }
};

QTEST_GUILESS_MAIN(TestSpoolDirectory)
#include "test_spool_directory.moc"
