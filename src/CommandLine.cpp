#include "CommandLine.h"

#include "GetFileVersion.h"
#include "platform/application/Application.h"
#include "platform/application/DisplayReach.h"
#include "platform/journal/Journal.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFileInfo>
#include <QStandardPaths>
#include <QStringList>

#include <algorithm>
#include <cstdio>

namespace {

// The conventional exit code of a command-line tool for a wrong command line.
const int kUsageError = 2;
// sysexits' EX_UNAVAILABLE: something the program needs is not there.
const int kNoDisplay = 69;

// The toolkit's options on Linux, which it takes from the command line
// itself; accepted here so that they still reach it. Those worth knowing
// for this program are described, the rest are accepted unlisted.
struct ToolkitOption {
    const char* name;
    const char* valueName; // nullptr for a switch
    const char* description; // nullptr to leave it out of --help
};
const ToolkitOption kToolkitOptions[] = {
    {"platform", "name", "Window system to use: xcb (X11), wayland, or offscreen to run with no display."},
    {"display", "display", "X display to open, instead of $DISPLAY."},
    {"platformpluginpath", "path", nullptr},
    {"platformtheme", "name", nullptr},
    {"plugin", "name", nullptr},
    {"qwindowgeometry", "geometry", nullptr},
    {"geometry", "geometry", nullptr},
    {"qwindowtitle", "title", nullptr},
    {"title", "title", nullptr},
    {"qwindowicon", "icon", nullptr},
    {"icon", "icon", nullptr},
    {"name", "name", nullptr},
    {"visual", "id", nullptr},
    {"session", "id", nullptr},
    {"style", "style", nullptr},
    {"stylesheet", "file", nullptr},
    {"reverse", nullptr, nullptr},
    {"widgetcount", nullptr, nullptr},
    {"nograb", nullptr, nullptr},
    {"dograb", nullptr, nullptr},
};

// The user service's unit, where the user manager looks for units: in the
// user's own configuration and data, the system's data and the system's
// unit folders.
const char* const kUserService = "talvex-log-server.service";
bool UserServiceInstalled()
{
    const QString unit = QString("systemd/user/") + kUserService;
    if (!QStandardPaths::locate(QStandardPaths::GenericConfigLocation, unit).isEmpty()
        || !QStandardPaths::locate(QStandardPaths::GenericDataLocation, unit).isEmpty())
        return true;
    for (const char* folder : {"/etc/systemd/user/", "/usr/local/lib/systemd/user/", "/usr/lib/systemd/user/"})
        if (QFileInfo::exists(folder + QString(kUserService)))
            return true;
    return false;
}

void Print(std::FILE* stream, const QString& text)
{
    std::fputs(text.toLocal8Bit().constData(), stream);
    std::fflush(stream);
}

} // namespace

std::optional<int> AnswerCommandLine(int argc, char* argv[], const QByteArray& title)
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    const QString program = QFileInfo(arguments.value(0, "TALVEX_server")).fileName();

    QCommandLineParser parser;
    // The toolkit spells its options with one dash: -platform, -display.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.setApplicationDescription(
        QString::fromLatin1(title) +
        ": relays TCP traffic on port 7322 between logging workstations.");
    // Not addHelpOption: its --help-all would promise the toolkit's options,
    // which --help already lists where they apply.
    const QCommandLineOption help({"h", "help"}, "Displays this help.");
    parser.addOption(help);
    const QCommandLineOption version = parser.addVersionOption();
    const QCommandLineOption journal(
        "journal", "Writes the journal's lines (connections, errors, a summary a minute) on standard "
                   "error at a terminal too; elsewhere (a file, a pipe, the user service's journal) "
                   "they are always written.");
    parser.addOption(journal);
    for (const ToolkitOption& o : kToolkitOptions) {
        QCommandLineOption option(o.name, o.description ? o.description : "");
        if (o.valueName)
            option.setValueName(o.valueName);
        if (!o.description)
            option.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(option);
    }

    if (!parser.parse(arguments)) {
        Print(stderr, QString("%1: %2\nTry '%1 --help' for more information.\n")
                          .arg(program, parser.errorText()));
        return kUsageError;
    }
    if (!parser.positionalArguments().isEmpty()) {
        Print(stderr, QString("%1: Unexpected argument '%2'.\nTry '%1 --help' for more information.\n")
                          .arg(program, parser.positionalArguments().first()));
        return kUsageError;
    }
    if (parser.isSet(version)) {
        Print(stdout, QString::fromLatin1(title + ' ' +
                                          FileVersionText(platform::TApplication::ExeName()) + '\n'));
        return 0;
    }
    if (parser.isSet(help)) {
        // The usage line names the program as it was started, which takes an
        // application object; a core one needs no display.
        int coreArgc = 1;
        QCoreApplication core(coreArgc, argv);
        Print(stdout, parser.helpText());
        return 0;
    }
    if (parser.isSet(journal))
        platform::TJournal::Instance().MirrorAtTerminal();
    return std::nullopt;
}

void PreferX11()
{
    // xcb first, wayland should the named display not answer.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && !qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "xcb;wayland");
}

std::optional<int> RefuseWithoutDisplay(int argc, char* argv[])
{
    // As the toolkit reads its options: one dash or two, the value next.
    QByteArray platformOption;
    QByteArray displayOption;
    for (int i = 1; i + 1 < argc; ++i) {
        const QByteArray given(argv[i]);
        const QByteArray option = given.startsWith("--") ? given.mid(1) : given;
        if (option == "-platform")
            platformOption = argv[i + 1];
        else if (option == "-display")
            displayOption = argv[i + 1];
    }
    const QByteArray display = displayOption.isEmpty() ? qgetenv("DISPLAY") : displayOption;
    // The window systems the toolkit will try, in turn, as PreferX11 leaves them.
    QList<QByteArray> platforms;
    if (!platformOption.isEmpty())
        platforms = {platformOption};
    else if (!qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        platforms = qgetenv("QT_QPA_PLATFORM").split(';');
    else if (!display.isEmpty())
        platforms = {"xcb", "wayland"};
    else if (!qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        return std::nullopt; // the toolkit's own choice, Wayland first
    else
        platforms = {"xcb"};

    // Only X11 is checked here: a window system the toolkit would try
    // besides it, one that may be there, is the toolkit's to open.
    const auto mayBeThere = [](const QByteArray& other) {
        return other != "xcb" && (!other.startsWith("wayland") || platform::WaylandSocketThere());
    };
    if (!platforms.contains("xcb") || platform::XServerAnswers(display)
        || std::any_of(platforms.cbegin(), platforms.cend(), mayBeThere))
        return std::nullopt;

    const QString program = QFileInfo(QString::fromLocal8Bit(argc > 0 ? argv[0] : "TALVEX_server")).fileName();
    const QString missing = display.isEmpty()
        ? QString("no display found (neither DISPLAY nor WAYLAND_DISPLAY is set)")
        : QString("cannot open display '%1': no X server answers there").arg(QString::fromLocal8Bit(display));
    // A program that was only built has no service to start.
    const QString ways = UserServiceInstalled()
        ? QString("start the user service (systemctl --user start %1) or run '%2 -platform offscreen'")
              .arg(kUserService, program)
        : QString("run '%1 -platform offscreen'").arg(program);
    Print(stderr, QString("%1: %2; to run without one, %3.\n").arg(program, missing, ways));
    return kNoDisplay;
}
