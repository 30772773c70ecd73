// `cmake --install` into ~/.local of a temp home: the desktop entry is
// valid, its icon is in the hicolor theme and it names the window's class;
// the user service is a valid unit whose command line runs the relay with
// no display and ends it in order on SIGTERM; and the uninstaller the
// install keeps, run with the build folder gone, removes every file it
// installed, the folders it made and the spool folder, and leaves the
// user's list and placement files; a prefix the shell would expand, no
// HOME and a relative XDG_CACHE_HOME change none of that.

#include "Peer.h"
#include "ProgramUnderTest.h"
#include "TestBytes.h"
#include "XSession.h"

#include <QDirIterator>
#include <QSettings>
#include <QStandardPaths>
#include <QtTest>

#include <csignal>
#include <unistd.h>

namespace {

// Runs a tool to its end; its exit code (-1 for a crash or no end) and all
// it wrote.
struct ToolRun {
    int exitCode = -1;
    QString output;
};
ToolRun Run(const QString& program, const QStringList& arguments,
            const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment())
{
    QProcess tool;
    tool.setProcessEnvironment(environment);
    tool.setProcessChannelMode(QProcess::MergedChannels);
    tool.start(program, arguments);
    ToolRun run;
    if (tool.waitForFinished(120000) && tool.exitStatus() == QProcess::NormalExit)
        run.exitCode = tool.exitCode();
    run.output = QString::fromLocal8Bit(tool.readAll());
    return run;
}

// The value of `key` in the group `group` of a desktop entry or unit file.
QString Value(const QString& path, const QString& group, const QString& key)
{
    QString current;
    for (const QByteArray& raw : ProgramUnderTest::ReadFile(path).split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line.startsWith('['))
            current = line.mid(1).chopped(1);
        else if (current == group && line.startsWith(key + '='))
            return line.mid(key.size() + 1);
    }
    return {};
}

QSet<QString> EntriesUnder(const QString& dir, QDir::Filters kinds = QDir::Files)
{
    QSet<QString> entries;
    QDirIterator it(dir, kinds | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext())
        entries.insert(it.next());
    return entries;
}

} // namespace

class InstallTest : public QObject {
    Q_OBJECT
    QTemporaryDir home;
    QString binaryDir = qEnvironmentVariable("TALVEX_TEST_BINARY_DIR");

    QString Prefix() const { return home.path() + "/.local"; }
    QString Installed(const QString& relative) const { return Prefix() + "/" + relative; }
    QString DesktopEntry() const { return Installed("share/applications/talvex-log-server.desktop"); }
    QString UserUnit() const { return Installed("share/systemd/user/talvex-log-server.service"); }
    QString Uninstaller() const { return Installed("share/talvex-log-server/uninstall"); }
    QProcessEnvironment InHome() const { return InHome(home.path()); }
    static QProcessEnvironment InHome(const QString& homePath)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("HOME", homePath);
        for (const char* name : {"XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"})
            environment.remove(name);
        return environment;
    }

    // The one component there is, so that the build's own manifest
    // (install_manifest.txt) is not replaced by the test's.
    ToolRun Install(const QString& prefix, const QProcessEnvironment& environment) const
    {
        return Run(qEnvironmentVariable("TALVEX_CMAKE_COMMAND"),
                   {"--install", binaryDir, "--prefix", prefix, "--component", "Unspecified"}, environment);
    }

private slots:
    void initTestCase()
    {
        const ToolRun install = Install(Prefix(), InHome());
        QVERIFY2(install.exitCode == 0, qPrintable(install.output));
    }

    void desktopEntryIsValidAndItsIconInTheTheme()
    {
        const QString validator = QStandardPaths::findExecutable("desktop-file-validate");
        QVERIFY2(!validator.isEmpty(), "desktop-file-validate is missing: scripts/ensure-packages test");
        const ToolRun validate = Run(validator, {DesktopEntry()});
        QCOMPARE(validate.output, QString()); // not even a hint
        QCOMPARE(validate.exitCode, 0);

        const QString exe = Value(DesktopEntry(), "Desktop Entry", "Exec");
        QCOMPARE(exe, Installed("lib/talvex-log-server/TALVEX_server"));
        QVERIFY(QFileInfo(exe).isExecutable());
        const QString icon = Value(DesktopEntry(), "Desktop Entry", "Icon");
        QCOMPARE(icon, QString("talvex-log-server"));
        const QString iconFile = Installed("share/icons/hicolor/scalable/apps/" + icon + ".svg");
        QCOMPARE(ProgramUnderTest::ReadFile(iconFile),
                 ProgramUnderTest::ReadFile(qEnvironmentVariable("TALVEX_TEST_SOURCE_DIR") +
                                            "/data/talvex-log-server.svg"));
    }

    // Docks match a window to its menu entry by WM_CLASS; Wayland's app id
    // is the entry's name, which the Wayland test checks.
    void desktopEntryNamesTheWindowsClass()
    {
        XSession x;
        QVERIFY2(x.Ok(), "Xvfb did not start");
        ProgramUnderTest program;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("QT_QPA_PLATFORM", "xcb");
        environment.insert("XDG_CONFIG_HOME", program.ConfigDir());
        QVERIFY(program.StartCommand({Value(DesktopEntry(), "Desktop Entry", "Exec")}, environment));
        const QByteArray window = x.Windows(program.Pid(), 1).value(0);
        QVERIFY(!window.isEmpty());
        // WM_CLASS(STRING) = "instance", "class"
        const QList<QByteArray> names = x.Property(window, "WM_CLASS").split('"');
        QCOMPARE(names.size(), 5);
        QCOMPARE(QString(names[3]), Value(DesktopEntry(), "Desktop Entry", "StartupWMClass"));
        program.Signal(SIGTERM);
        QCOMPARE(program.WaitExit(), 0);
        QFile::remove(Installed("lib/talvex-log-server/ClientNames.dat")); // the user's file, not the install's
    }

    void userUnitVerifies()
    {
        const QString analyze = QStandardPaths::findExecutable("systemd-analyze");
        if (analyze.isEmpty())
            QSKIP("systemd-analyze is not installed here");
        // The user manager's checks need a runtime directory, not a running manager.
        QTemporaryDir runtime;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("XDG_RUNTIME_DIR", runtime.path());
        const ToolRun verify = Run(analyze, {"--user", "verify", UserUnit()}, environment);
        QCOMPARE(verify.output, QString()); // warnings come with exit code 0
        QCOMPARE(verify.exitCode, 0);
    }

    // The unit's command line as the user manager runs it: no display, no
    // platform in the environment, the list file beside the installed
    // executable.
    void userUnitRelaysAndStopsInOrderOnSigterm()
    {
        const QStringList command = QProcess::splitCommand(Value(UserUnit(), "Service", "ExecStart"));
        QCOMPARE(command.value(0), Installed("lib/talvex-log-server/TALVEX_server"));
        const QString clientNames = Installed("lib/talvex-log-server/ClientNames.dat");
        // Written with LF alone: the file read back with CR LF was saved anew.
        ProgramUnderTest::WriteFile(clientNames, "127.0.0.2\n127.0.0.3\n");

        ProgramUnderTest program;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            environment.remove(name);
        environment.insert("XDG_CONFIG_HOME", program.ConfigDir());
        QVERIFY(program.StartCommand(command, environment));
        QVERIFY(program.WaitListening());
        auto a = program.Accepted("127.0.0.2");
        auto b = program.Accepted("127.0.0.3");
        auto sender = program.Accepted("127.0.0.10");
        QVERIFY(a && b && sender);
        const QByteArray payload = RandomBytes(100000, 16);
        QVERIFY(Peer::Relay(*sender, {a.get(), b.get()}, payload));
        QCOMPARE(a->received, payload);
        QCOMPARE(b->received, payload);

        program.Signal(SIGTERM);
        QCOMPARE(program.WaitExit(), 0);
        QCOMPARE(ProgramUnderTest::ReadFile(clientNames), QByteArray("127.0.0.2\r\n127.0.0.3\r\n"));
        QFile::remove(clientNames); // the user's file, not the install's
    }

    // Last: uninstalls the way the README says, after a run that left the
    // list, the placement and the spool folder, with the build folder gone
    // (an empty file system over it, in a mount namespace of its own).
    void uninstallerRemovesAllButTheUsersFiles()
    {
        const QString clientNames = Installed("lib/talvex-log-server/ClientNames.dat");
        const QString placement = home.path() + "/.config/TALVEX_server.ini";
        const QString spool = home.path() + "/.cache/TALVEX_server";
        ProgramUnderTest::WriteFile(clientNames, "127.0.0.2\r\n");
        QVERIFY(QDir().mkpath(spool) && QDir().mkpath(home.path() + "/.config"));
        ProgramUnderTest::WriteFile(placement, "[TfmServer]\n");
        QSet<QString> installed;
        for (const QByteArray& line : ProgramUnderTest::ReadFile(Installed("share/talvex-log-server/install-manifest")).split('\n'))
            if (line.startsWith("file "))
                installed.insert(QString::fromLocal8Bit(line.mid(5)));
        QCOMPARE(installed, EntriesUnder(Prefix()) - QSet<QString>{clientNames});

        const QStringList withoutBuild{"--mount", "sh", "-c", "mount -t tmpfs none \"$0\" && exec \"$1\"",
                                       binaryDir, Uninstaller()};
        const ToolRun uninstall = Run("unshare", (::geteuid() == 0 ? QStringList{} : QStringList{"--map-root-user"}) +
                                                     withoutBuild, InHome());
        QVERIFY2(uninstall.exitCode == 0, qPrintable(uninstall.output));
        QCOMPARE(EntriesUnder(home.path(), QDir::Files | QDir::Dirs),
                 (QSet<QString>{Prefix(), Installed("lib"), Installed("lib/talvex-log-server"), clientNames,
                                home.path() + "/.config", placement, home.path() + "/.cache"}));
    }

    // An install of its own, uninstalled from a folder that holds a spool
    // folder of the same name as the user's: the uninstaller removes what
    // was installed, runs nothing the prefix spells, and touches the spool
    // folder in the user's cache alone, when there is a user's cache.
    void uninstallerTakesPathsAndEnvironmentAsTheyAre_data()
    {
        QTest::addColumn<QString>("prefixName");
        QTest::addColumn<QStringList>("unset");         // of the environment
        QTest::addColumn<QString>("cacheHome");         // XDG_CACHE_HOME, if not empty
        QTest::addColumn<bool>("usersSpoolRemoved");
        QTest::addColumn<QString>("said");               // in the uninstaller's output
        QTest::newRow("prefix the shell would expand")
            << "it's $(touch ran) $HOME `touch ran`" << QStringList{} << "" << true << "Removed ";
        QTest::newRow("HOME unset") << "prefix" << QStringList{"HOME"} << "" << false
                                    << "HOME is not set: the spool directory in the user's cache is left as it is";
        QTest::newRow("relative XDG_CACHE_HOME") << "prefix" << QStringList{} << "cache" << true << "Removed ";
    }
    void uninstallerTakesPathsAndEnvironmentAsTheyAre()
    {
        QFETCH(QString, prefixName);
        QFETCH(QStringList, unset);
        QFETCH(QString, cacheHome);
        QFETCH(bool, usersSpoolRemoved);
        QFETCH(QString, said);

        QTemporaryDir otherHome;
        const QString prefix = otherHome.path() + "/" + prefixName;
        const ToolRun install = Install(prefix, InHome(otherHome.path()));
        QVERIFY2(install.exitCode == 0, qPrintable(install.output));
        const QString usersSpool = otherHome.path() + "/.cache/TALVEX_server";
        QVERIFY(QDir().mkpath(usersSpool));
        QTemporaryDir workingDir;
        const QString sameNamed = workingDir.path() + "/cache/TALVEX_server";
        QVERIFY(QDir().mkpath(sameNamed));

        QProcessEnvironment environment = InHome(otherHome.path());
        for (const QString& name : unset)
            environment.remove(name);
        if (!cacheHome.isEmpty())
            environment.insert("XDG_CACHE_HOME", cacheHome);
        QProcess uninstaller;
        uninstaller.setWorkingDirectory(workingDir.path());
        uninstaller.setProcessEnvironment(environment);
        uninstaller.setProcessChannelMode(QProcess::MergedChannels);
        uninstaller.start(prefix + "/share/talvex-log-server/uninstall", {});
        QVERIFY(uninstaller.waitForFinished(60000));
        const QString output = QString::fromLocal8Bit(uninstaller.readAll());
        QVERIFY2(uninstaller.exitStatus() == QProcess::NormalExit && uninstaller.exitCode() == 0, qPrintable(output));
        QVERIFY2(output.contains(said), qPrintable(output));

        QVERIFY2(EntriesUnder(prefix, QDir::Files | QDir::Dirs).isEmpty(), qPrintable(output));
        QCOMPARE(EntriesUnder(workingDir.path(), QDir::Files | QDir::Dirs),
                 (QSet<QString>{workingDir.path() + "/cache", sameNamed}));
        QCOMPARE(QFileInfo::exists(usersSpool), !usersSpoolRemoved);
    }
};

QTEST_GUILESS_MAIN(InstallTest)
#include "test_install.moc"
