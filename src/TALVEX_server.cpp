// Program entry: the application title, the main window, the message loop.

#include "CommandLine.h"
#include "Server.h"
#include "platform/application/Application.h"
#include "platform/application/ProcessEnd.h"
#include "platform/journal/Journal.h"
#include "platform/journal/QtMessageFilter.h"
#include "platform/sockets/BufferMemory.h"
#include "platform/sockets/ServerSocket.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QPointer>

namespace {
const char* const kTitle = "TALVEX_Log_Server";
// sysexits' EX_TEMPFAIL: the relay could not start now, and may later.
const int kNotListening = 75;

// The installed icon at each size the build drew it.
QIcon BuiltInIcon()
{
    QIcon icon;
    const QDir sizes(":/icons");
    for (const QString& name : sizes.entryList(QDir::Files))
        icon.addFile(sizes.filePath(name));
    return icon;
}

// The menu entry's name, which is Wayland's app id: docks match the window
// to its entry by it, and KWin takes the window's icon from that entry. Run
// from the build, the entry the build left beside the executable, by its
// path (which KWin takes for a name), as none is installed.
QString DesktopFileName()
{
    const QString besideExe =
        QFileInfo(QString::fromLocal8Bit(platform::TApplication::ExeName())).absolutePath() + "/" TALVEX_DESKTOP_ID;
    return QFileInfo::exists(besideExe + ".desktop") ? besideExe : QString(TALVEX_DESKTOP_ID);
}
} // namespace

int main(int argc, char* argv[])
{
    // Also for the spool's bytes, which go out with sendfile (it has no
    // MSG_NOSIGNAL): a station that reset must be an EPIPE, not the end.
    platform::IgnoreWriteSignals();
    // Before the application object, which needs a display.
    if (const std::optional<int> exitCode = AnswerCommandLine(argc, argv, kTitle))
        return *exitCode;
    if (const std::optional<int> exitCode = RefuseWithoutDisplay(argc, argv))
        return *exitCode;
    platform::FilterToolkitNoise();
    PreferX11();
    QApplication qtApplication(argc, argv);
    // Before any window, which carries it.
    QGuiApplication::setDesktopFileName(DesktopFileName());
    qtApplication.setWindowIcon(BuiltInIcon());
    platform::TApplication application;
    application.Title = kTitle;

    // Before the window, so a signal during its creation is not lost.
    application.InstallShutdownSignals([] {
        if (fmServer && !fmServer->close())
            return; // the close query failed: the window stays, and so does the program
        // An error report still on screen would keep the process alive
        // after its window has gone.
        QCoreApplication::quit();
    });
    application.InstallSessionSave([] { return !fmServer || fmServer->CommitSessionData(); });
    QPointer<TfmServer> form = new TfmServer();
    // With no window nobody can press Start: a copy that could not listen
    // (the port taken, the list unreadable; the reason is on standard error
    // already) ends with a failure status, which a service manager sees and
    // acts on (the user service starts it again a few seconds later), rather
    // than running on deaf and looking well.
    if (!form->ServerSocket1->Active() && QGuiApplication::platformName() == "offscreen") {
        platform::TJournal::Instance().Notice(
            QByteArray(kTitle) + ": the server is not listening, and with no window nobody can start it: "
            "exiting with status " + QByteArray::number(kNotListening));
        delete form;
        return kNotListening;
    }
    // What the output queues hold in memory stays with the heap between
    // pauses; taken before the loop relays anything.
    platform::KeepBufferMemory(static_cast<size_t>(platform::kMaxReceiveChunkBytes),
                               static_cast<size_t>(form->ServerSocket1->Spool().Limits().memoryBytes));
    application.MainForm = form;
    form->show();
    platform::OnExitFromTheLoop([] {
        if (fmServer)
            fmServer->DisplayLost();
    });
    const int result = qtApplication.exec();
    platform::LoopReturned();
    delete form;
    platform::EndHereOnWayland(result);
    return result;
}
