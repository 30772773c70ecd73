// Where spool files may be made: a directory made private, or one of this
// user's; a planted link, another user's directory, a file in its place
// refused, and nothing of the relay's written there.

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

} // namespace

class TestSpoolDirectory : public QObject {
    Q_OBJECT

private slots:
    void fitDirectoriesAreMadeOrKeptPrivate_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addRow("missing, with missing parents") << "none";
        QTest::addRow("this user's, open to others") << "own 0755";
        QTest::addRow("this user's link to this user's directory") << "own link";
    }
    void fitDirectoriesAreMadeOrKeptPrivate()
    {
        QFETCH(QString, setup);
        QTemporaryDir home;
        const QString cache = home.path() + "/cache";
        QString spool = cache + "/TALVEX_server";
        if (setup == "own 0755") {
            QVERIFY(QDir().mkpath(spool));
            QVERIFY(::chmod(QFile::encodeName(spool).constData(), 0755) == 0);
        } else if (setup == "own link") {
            QVERIFY(QDir().mkpath(home.path() + "/elsewhere"));
            QVERIFY(QDir().mkpath(cache));
            QVERIFY(::chmod(QFile::encodeName(home.path() + "/elsewhere").constData(), 0700) == 0);
            QVERIFY(QFile::link(home.path() + "/elsewhere", spool));
        }
        const std::unique_ptr<TSpoolFile> file = TSpoolFile::Create(QFile::encodeName(spool));
        QVERIFY(file);
        QCOMPARE(Mode(spool), mode_t(0700));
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
        QVERIFY(QDir().mkpath(theirs) && QDir().mkpath(mine));
        QVERIFY(::chmod(QFile::encodeName(mine).constData(), 0700) == 0);
        QVERIFY(::chown(QFile::encodeName(theirs).constData(), kOtherUser, kOtherUser) == 0 || setup == "file");
        QVERIFY(::chmod(QFile::encodeName(theirs).constData(), 0700) == 0);
        if (setup == "foreign link")
            QVERIFY(QFile::link(mine, spool));
        if (setup == "own link to foreign")
            QVERIFY(QFile::link(theirs, spool));
        if (setup == "foreign link")
            QVERIFY(::lchown(QFile::encodeName(spool).constData(), kOtherUser, kOtherUser) == 0);
        if (setup == "foreign directory")
            QVERIFY(QFile::rename(theirs, spool));
        if (setup == "file")
            QVERIFY(QFile(spool).open(QIODevice::WriteOnly));

        QVERIFY(!TSpoolFile::Create(QFile::encodeName(spool)));
        QVERIFY(errno == EPERM || errno == ENOTDIR);
        // Nothing made, nothing opened up.
        const QString target = setup == "foreign directory" ? spool : setup == "foreign link" ? mine : theirs;
        QCOMPARE(QDir(target).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden), QStringList());
        QCOMPARE(Mode(target), mode_t(0700));
    }
};

QTEST_GUILESS_MAIN(TestSpoolDirectory)
#include "test_spool_directory.moc"
