// The built program's command line: --help and --version answer without a
// display, a wrong command line is refused with exit code 2, with no display
// at all or one that does not answer the program says so and how to run
// without one (the user service only where it is installed), and with no
// arguments the relay starts as before.

#include "ProgramUnderTest.h"

#include <QtTest>

#include <csignal>

namespace {

// The environment of a machine with no display at all, for a user whose
// home is `home`: the program must answer before it would need a display.
QProcessEnvironment WithoutDisplay(const QString& home)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_CONFIG_HOME", "XDG_DATA_HOME"})
        environment.remove(name);
    environment.insert("HOME", home);
    // Where the user manager would find a unit besides the home.
    environment.insert("XDG_CONFIG_DIRS", home + "/none");
    environment.insert("XDG_DATA_DIRS", home + "/none");
    // No Wayland socket to fall back on.
    environment.insert("XDG_RUNTIME_DIR", home);
    return environment;
}

// An X display no server answers: no socket of that number.
const char* const kDeadDisplay = ":9999";

} // namespace

class CommandLineTest : public QObject {
    Q_OBJECT

private slots:
    void answers_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QStringList>("output");  // all on standard output, in this order
        QTest::addColumn<QString>("error");       // on standard error
        QTest::addColumn<QStringList>("environment"); // NAME=value, beside no display
        QTest::addColumn<bool>("serviceInstalled");   // in the user's data folder
        const QStringList version{"TALVEX_Log_Server 1.0.0.4\n"};
        const QStringList help{"Usage: ", "-h, --help", "-v, --version", "--platform <name>", "offscreen",
                               "--display <display>"};
        QTest::newRow("--version") << QStringList{"--version"} << 0 << version << "" << QStringList{} << false;
        QTest::newRow("-v") << QStringList{"-v"} << 0 << version << "" << QStringList{} << false;
        // As a session manager restarts it: the toolkit's options are not refused.
        QTest::newRow("toolkit options") << QStringList{"-session", "1a2b", "-platform", "offscreen", "-reverse", "--version"}
                                         << 0 << version << "" << QStringList{} << false;
        QTest::newRow("--help") << QStringList{"--help"} << 0 << help << "" << QStringList{} << false;
        QTest::newRow("-h") << QStringList{"-h"} << 0 << help << "" << QStringList{} << false;
        QTest::newRow("unknown option") << QStringList{"--bogus"} << 2 << QStringList{}
                                        << "TALVEX_server: Unknown option 'bogus'.\n"
                                           "Try 'TALVEX_server --help' for more information.\n"
                                        << QStringList{} << false;
        QTest::newRow("option without its value") << QStringList{"-platform"} << 2 << QStringList{}
                                                  << "Missing value after '-platform'." << QStringList{} << false;
        QTest::newRow("argument") << QStringList{"stations.txt"} << 2 << QStringList{}
                                  << "Unexpected argument 'stations.txt'." << QStringList{} << false;
        // Not the toolkit's abort: one line, and a code of its own.
        const QString service = "; to run without one, start the user service (systemctl --user start "
                                "talvex-log-server.service) or run 'TALVEX_server -platform offscreen'.\n";
        const QString offscreenOnly = "; to run without one, run 'TALVEX_server -platform offscreen'.\n";
        const QString noDisplay = "TALVEX_server: no display found (neither DISPLAY nor WAYLAND_DISPLAY is set)";
        const QString deadDisplay = QString("TALVEX_server: cannot open display '%1': no X server answers there")
                                        .arg(kDeadDisplay);
        QTest::newRow("no display") << QStringList{} << 69 << QStringList{} << noDisplay + service << QStringList{}
                                    << true;
        QTest::newRow("no display, only built") << QStringList{} << 69 << QStringList{} << noDisplay + offscreenOnly
                                                << QStringList{} << false;
        QTest::newRow("X11 asked for, no display") << QStringList{} << 69 << QStringList{}
                                                   << noDisplay + offscreenOnly << QStringList{"QT_QPA_PLATFORM=xcb"}
                                                   << false;
        QTest::newRow("DISPLAY unanswered") << QStringList{} << 69 << QStringList{} << deadDisplay + service
                                            << QStringList{QString("DISPLAY=") + kDeadDisplay} << true;
        QTest::newRow("-display unanswered") << QStringList{"-display", kDeadDisplay} << 69 << QStringList{}
                                             << deadDisplay + offscreenOnly << QStringList{} << false;
        QTest::newRow("DISPLAY unanswered, no Wayland to fall back on")
            << QStringList{} << 69 << QStringList{} << deadDisplay + offscreenOnly
            << QStringList{QString("DISPLAY=") + kDeadDisplay, "WAYLAND_DISPLAY=wayland-none"} << false;
    }
    void answers()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QStringList, output);
        QFETCH(QString, error);
        QFETCH(QStringList, environment);
        QFETCH(bool, serviceInstalled);
        QTemporaryDir home;
        if (serviceInstalled) {
            QVERIFY(QDir().mkpath(home.path() + "/.local/share/systemd/user"));
            ProgramUnderTest::WriteFile(home.path() + "/.local/share/systemd/user/talvex-log-server.service",
                                        "[Service]\n");
        }
        QProcessEnvironment given = WithoutDisplay(home.path());
        for (const QString& variable : environment)
            given.insert(variable.section('=', 0, 0), variable.section('=', 1));
        QProcess program;
        program.setProcessEnvironment(given);
        program.start(qEnvironmentVariable("TALVEX_TEST_BINARY_DIR") + "/TALVEX_server", arguments);
        QVERIFY(program.waitForFinished(30000));
        const QString out = QString::fromLocal8Bit(program.readAllStandardOutput());
        const QString err = QString::fromLocal8Bit(program.readAllStandardError());
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), exitCode);
        qsizetype at = 0;
        for (const QString& part : output) {
            at = out.indexOf(part, at);
            QVERIFY2(at >= 0, qPrintable("missing \"" + part + "\" in:\n" + out));
        }
        if (output.isEmpty())
            QCOMPARE(out, QString());
        if (error.isEmpty())
            QCOMPARE(err, QString());
        else
            QVERIFY2(err.contains(error), qPrintable(err));
    }

    void noArgumentsStartsTheRelay()
    {
        ProgramUnderTest program;
        QVERIFY(program.Start());
        QVERIFY(program.WaitListening());
        program.Signal(SIGTERM);
        QCOMPARE(program.WaitExit(), 0);
    }
};

QTEST_GUILESS_MAIN(CommandLineTest)
#include "test_command_line.moc"
