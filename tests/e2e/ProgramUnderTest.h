#pragma once
// The built TALVEX_server as an operator runs it: a copy of the executable
// in a temp dir of its own (the program keeps ClientNames.dat beside its
// real path), its placement store in another temp dir, started as a child
// process, optionally through a wrapper that execs it (prlimit, setpriv,
// unshare), so that the child's pid stays the program's pid.
// What the program does is watched from outside: its sockets in
// the TCP table, its descriptors, CPU time and memory under /proc/<pid>.

#include "Loopback.h"
#include "Peer.h"
#include "TestBytes.h"
#include "WaitFor.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>

// The Working Stations file of the tests that drive three listed stations.
inline const QByteArray kThreeStations = "127.0.0.2\r\n127.0.0.3\r\n127.0.0.4\r\n";

class ProgramUnderTest {
public:
    static constexpr uint16_t kRelayPort = 7322;

    ProgramUnderTest()
    {
        const QString built = qEnvironmentVariable("TALVEX_TEST_BINARY_DIR") + "/TALVEX_server";
        QFile::copy(built, ExePath());
        QFile::setPermissions(ExePath(), QFile::permissions(built));
        // The program's own output is kept aside and shown when a test fails.
        process.setStandardOutputFile(OutputPath());
        process.setStandardErrorFile(OutputPath(), QIODevice::Append);
    }
    ~ProgramUnderTest()
    {
        if (QTest::currentTestFailed()) {
            qWarning("program output:\n%s", ReadFile(OutputPath()).right(4000).constData());
            qWarning("program %s", qPrintable(EndState()));
        }
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(10000);
        }
    }
    ProgramUnderTest(const ProgramUnderTest&) = delete;
    ProgramUnderTest& operator=(const ProgramUnderTest&) = delete;

    QString Dir() const { return exeDir.path(); }
    QString ExePath() const { return Dir() + "/TALVEX_server"; }
    QString ClientNamesPath() const { return Dir() + "/ClientNames.dat"; }
    QString PlacementPath() const { return configDir.path() + "/TALVEX_server.ini"; }
    QString ConfigDir() const { return configDir.path(); }
    QString OutputPath() const { return configDir.path() + "/output.log"; }
    // Where the program keeps its spool: the cache directory named after it.
    QString SpoolDir() const { return cacheDir.path() + "/TALVEX_server"; }

    void WriteClientNames(const QByteArray& bytes) const { WriteFile(ClientNamesPath(), bytes); }
    QByteArray ClientNames() const { return ReadFile(ClientNamesPath()); }
    // What the program wrote to standard output and error; error reports
    // included. The journal's lines lose their time stamps, which
    // StampedOutput keeps.
    QByteArray Output() const { return Unstamped(StampedOutput()); }
    QByteArray StampedOutput() const { return ReadFile(OutputPath()); }
    // The time stamp that starts a journal line off journald.
    static const QRegularExpression& JournalStamp()
    {
        static const QRegularExpression stamp("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}[+-]\\d\\d:\\d\\d ",
                                              QRegularExpression::MultilineOption);
        return stamp;
    }
    static QByteArray Unstamped(const QByteArray& output)
    {
        return QString::fromLatin1(output).remove(JournalStamp()).toLatin1();
    }

    // Starts `wrapper... <exe>` on `platform` ("offscreen", "xcb", "wayland",
    // or empty for the program's own choice); a wrapper that names the
    // program itself passes appendExe false.
    bool Start(const QString& platform = "offscreen", const QString& display = {},
               QStringList wrapper = {}, bool appendExe = true)
    {
        if (appendExe)
            wrapper << ExePath();
        return StartCommand(wrapper, Environment(platform, display));
    }

    // What the program is started with: its platform, display, store and spool.
    QProcessEnvironment Environment(const QString& platform, const QString& display) const
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        if (platform.isEmpty())
            environment.remove("QT_QPA_PLATFORM");
        else
            environment.insert("QT_QPA_PLATFORM", platform);
        environment.insert("XDG_CONFIG_HOME", ConfigDir());
        environment.insert("XDG_CACHE_HOME", cacheDir.path());
        if (!display.isEmpty())
            environment.insert("DISPLAY", display);
        environment.remove("TALVEX_TEST_BINARY_DIR");
        return environment;
    }

    // Starts `command` (a program and its arguments) with `environment`,
    // less the test's own variables: the program as another starter runs it.
    bool StartCommand(QStringList command, QProcessEnvironment environment)
    {
        environment.remove("TALVEX_TEST_BINARY_DIR");
        process.setProcessEnvironment(environment);
        // Another program on this machine may hold the port for a while.
        WaitFor([] { return !AnyListener(); }, 120000);
        const QString program = command.takeFirst();
        process.start(program, command);
        return process.waitForStarted(10000);
    }

    qint64 Pid() const { return process.processId(); }
    bool Running() const { return process.state() == QProcess::Running; }

    // The listening socket on 7322 is the program's own.
    bool WaitListening(int timeoutMs = 20000) const
    {
        return WaitFor([&] { return HasListener(); }, timeoutMs);
    }
    bool WaitNotListening(int timeoutMs = 20000) const
    {
        return WaitFor([&] { return !HasListener(); }, timeoutMs);
    }

    // The program has accepted the connection whose client end is `fd`:
    // a connection waiting in the backlog has no descriptor (inode 0) until
    // accept, and the program lists it before it reads anything else.
    bool WaitAccepted(int fd, int timeoutMs = 20000) const
    {
        sockaddr_in local{};
        socklen_t length = sizeof local;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
        return WaitFor([&] {
            return OwnsSocket([&](const loopback::TcpSocketRow& row) {
                return row.localPort == kRelayPort && row.remote.s_addr == local.sin_addr.s_addr &&
                    row.remotePort == ntohs(local.sin_port);
            });
        }, timeoutMs);
    }
    // Likewise for a client program that is not ours, by its address alone.
    bool WaitAcceptedFrom(const char* address, int timeoutMs = 20000) const
    {
        const in_addr remote = loopback::Ipv4(address, 0).sin_addr;
        return WaitFor([&] {
            return OwnsSocket([&](const loopback::TcpSocketRow& row) {
                return row.localPort == kRelayPort && row.remote.s_addr == remote.s_addr;
            });
        }, timeoutMs);
    }

    // A workstation connected from `address` once the program has listed
    // it; null if either failed.
    std::unique_ptr<Peer> Accepted(const char* address) const
    {
        auto peer = std::make_unique<Peer>(address);
        if (peer->fd() < 0 || !WaitAccepted(peer->fd()))
            return nullptr;
        return peer;
    }

    // A fresh connection from `station` (an address of the list) gets a new
    // payload from `sender`, exactly: the program still accepts and relays.
    void ExpectStillRelaying(Peer& sender, const char* station) const
    {
        const std::unique_ptr<Peer> fresh = Accepted(station);
        QVERIFY(fresh);
        const QByteArray payload = RandomBytes(100000, 99);
        QVERIFY(Peer::Relay(sender, {fresh.get()}, payload));
        QCOMPARE(fresh->received, payload);
    }

    // The program's TCP sockets: those whose inode is among its descriptors.
    std::vector<loopback::TcpSocketRow> OwnSockets() const
    {
        QSet<unsigned long> inodes;
        for (const QString& target : DescriptorTargets())
            if (target.contains("socket:["))
                inodes.insert(target.section('[', 1).chopped(1).toULong());
        std::vector<loopback::TcpSocketRow> own;
        for (const loopback::TcpSocketRow& row : loopback::TcpSockets())
            if (inodes.contains(row.inode))
                own.push_back(row);
        return own;
    }

    // Descriptors the program holds now.
    int OpenDescriptors() const
    {
        return static_cast<int>(QDir(ProcPath("fd")).entryList(QDir::NoDotAndDotDot | QDir::System).size());
    }
    // Its sockets alone: the toolkit's own descriptors (a worker thread's
    // wake-up event, for one) come and go with no client involved.
    int OpenSockets() const
    {
        int count = 0;
        for (const QString& target : DescriptorTargets())
            count += target.contains("socket:[");
        return count;
    }
    // Spool files the program holds open, and the names in the spool
    // directory (none ever, open files or not).
    int OpenSpoolFiles() const
    {
        int count = 0;
        for (const QString& target : DescriptorTargets())
            count += target.startsWith(SpoolDir() + '/');
        return count;
    }
    QStringList SpoolEntries() const
    {
        return QDir(SpoolDir()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden | QDir::System);
    }

    bool WaitDescriptors(int count, int timeoutMs = 20000) const
    {
        return WaitFor([&] { return OpenDescriptors() == count; }, timeoutMs);
    }

    // User plus system CPU time, in clock ticks.
    qint64 CpuTicks() const
    {
        const QByteArray stat = ReadFile(ProcPath("stat"));
        const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
        return fields.value(11).toLongLong() + fields.value(12).toLongLong();
    }

    qint64 RssKiB() const
    {
        for (const QByteArray& line : ReadFile(ProcPath("status")).split('\n'))
            if (line.startsWith("VmRSS:"))
                return line.mid(6).trimmed().split(' ').value(0).toLongLong();
        return -1;
    }

    void Signal(int sig) const { ::kill(static_cast<pid_t>(Pid()), sig); }

    // Waits for the end; the exit code, or -1 for a crash or no end.
    int WaitExit(int timeoutMs = 30000)
    {
        if (!process.waitForFinished(timeoutMs) || process.exitStatus() != QProcess::NormalExit)
            return -1;
        return process.exitCode();
    }

    // Another program (ncat) listening on the relay's port, once it listens:
    // the program's start then fails in its creation handler.
    static bool HoldPort(QProcess& holder)
    {
        holder.start("ncat", {"-l", "127.0.0.1", "7322"});
        const in_addr loopbackAddress = loopback::Ipv4(loopback::kServerAddress, 0).sin_addr;
        return holder.waitForStarted() && WaitFor([&] { return ListensOn(loopbackAddress); }, 10000);
    }

    // How the program stands or ended, for a failure message: a hang and a
    // crash both fail WaitExit.
    QString EndState() const
    {
        if (process.state() != QProcess::NotRunning)
            return "still running";
        if (process.exitStatus() == QProcess::CrashExit)
            return QString("ended by signal %1").arg(process.exitCode());
        return QString("exited with %1").arg(process.exitCode());
    }

    static void WriteFile(const QString& path, const QByteArray& bytes)
    {
        QFile file(path);
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            file.write(bytes);
    }
    static QByteArray ReadFile(const QString& path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    QProcess process;

private:
    QString ProcPath(const char* name) const { return QString("/proc/%1/%2").arg(Pid()).arg(name); }

    // Where each of the program's descriptors leads: sockets list as
    // system entries, open files (nameless ones too) as files.
    QStringList DescriptorTargets() const
    {
        const QDir fds(ProcPath("fd"));
        QStringList targets;
        for (const QString& name : fds.entryList(QDir::NoDotAndDotDot | QDir::System | QDir::Files))
            targets << QFile::symLinkTarget(fds.filePath(name));
        return targets;
    }

    // A socket listening on the relay port at `address`.
    static bool ListensOn(in_addr address)
    {
        for (const loopback::TcpSocketRow& row : loopback::TcpSockets())
            if (row.state == loopback::kTcpListen && row.localPort == kRelayPort && row.local.s_addr == address.s_addr)
                return true;
        return false;
    }
    static bool AnyListener() { return ListensOn(in_addr{INADDR_ANY}); }

    bool HasListener() const
    {
        return OwnsSocket([](const loopback::TcpSocketRow& row) {
            return row.state == loopback::kTcpListen && row.localPort == kRelayPort;
        });
    }

    // A TCP socket for which `matches` holds whose inode is among the
    // program's descriptors.
    template <class Matches>
    bool OwnsSocket(Matches matches) const
    {
        for (const loopback::TcpSocketRow& row : OwnSockets())
            if (matches(row))
                return true;
        return false;
    }

    QTemporaryDir exeDir;
    QTemporaryDir configDir;
    QTemporaryDir cacheDir;
};
