// The built program's command line: --help and --version answer without a
// display, a wrong command line is refused with exit code 2, with no display
// at all the program says so and how to run without one, and with no
// arguments the relay starts as before.

#include "ProgramUnderTest.h"

#include <QtTest>

#include <csignal>

namespace {

// The environment of a machine with no display at all: the program must
// answer before it would need one.
QProcessEnvironment WithoutDisplay()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        environment.remove(name);
    return environment;
}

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
        const QStringList version{"TALVEX_Log_Server 1.0.0.4\n"};
        const QStringList help{"Usage: ", "-h, --help", "-v, --version", "--platform <name>", "offscreen",
                               "--display <display>"};
        QTest::newRow("--version") << QStringList{"--version"} << 0 << version << "";
        QTest::newRow("-v") << QStringList{"-v"} << 0 << version << "";
        // As a session manager restarts it: the toolkit's options are not refused.
        QTest::newRow("toolkit options") << QStringList{"-session", "1a2b", "-platform", "offscreen", "-reverse", "--version"}
                                         << 0 << version << "";
        QTest::newRow("--help") << QStringList{"--help"} << 0 << help << "";
        QTest::newRow("-h") << QStringList{"-h"} << 0 << help << "";
        QTest::newRow("unknown option") << QStringList{"--bogus"} << 2 << QStringList{}
                                        << "TALVEX_server: Unknown option 'bogus'.\n"
                                           "Try 'TALVEX_server --help' for more information.\n";
        QTest::newRow("option without its value") << QStringList{"-platform"} << 2 << QStringList{}
                                                  << "Missing value after '-platform'.";
        QTest::newRow("argument") << QStringList{"stations.txt"} << 2 << QStringList{}
                                  << "Unexpected argument 'stations.txt'.";
        // Not the toolkit's abort: one line, and a code of its own.
        QTest::newRow("no display") << QStringList{} << 69 << QStringList{}
                                    << "TALVEX_server: no display found (neither DISPLAY nor WAYLAND_DISPLAY is "
                                       "set); to run without one, start the user service (systemctl --user start "
                                       "talvex-log-server.service) or run 'TALVEX_server -platform offscreen'.\n";
    }
    void answers()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QStringList, output);
        QFETCH(QString, error);
        QProcess program;
        program.setProcessEnvironment(WithoutDisplay());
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
