#include "platform/application/Application.h"

#include "platform/application/ErrorReportBox.h"
#include "platform/Exceptions.h"
#include "platform/journal/Journal.h"
#include "platform/application/HeldCloseRequest.h"

#include <QApplication>
#include <QEvent>
#include <QMessageBox>
#include <QPointer>
#include <QSessionManager>
#include <QSocketNotifier>
#include <QTimer>
#include <QWindow>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {

TApplication* Application = nullptr;

namespace {
// The signal handler writes a byte into one end; the GUI thread, woken by a
// notifier on the other, does the real work.
int signalWriteEnd = -1;
int signalReadEnd = -1;

void OnShutdownSignal(int)
{
    // Only async-signal-safe work here: wake the GUI thread. The write must
    // not change errno under the code the signal interrupted.
    const int savedErrno = errno;
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(signalWriteEnd, &byte, 1);
    errno = savedErrno;
}
} // namespace

void IgnoreWriteSignals()
{
    // Standard error may be a pipe whose reader has gone (`| less` quit, the
    // journal's stream closed): an error report written there must fail with
    // EPIPE, not end the program with its list unsaved.
    std::signal(SIGPIPE, SIG_IGN);
    // A write past the file size limit (the disk spool's) must fail with EFBIG.
    std::signal(SIGXFSZ, SIG_IGN);
}

TApplication::TApplication()
{
    Application = this;
    RaiseDescriptorLimit();
    windowReserve_.Fill();
}

void TApplication::RaiseDescriptorLimit()
{
    // The soft limit of 1024 only protects select(), which nothing here
    // uses; a relay for many workstations needs a descriptor for each.
    rlimit limit = {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

TApplication::~TApplication()
{
    if (Application == this)
        Application = nullptr;
}

QByteArray ErrorReportText(const QByteArray& message)
{
    if (!message.isEmpty() && static_cast<unsigned char>(message.back()) > '.')
        return message + '.';
    return message;
}

void TApplication::HandleException(const std::exception& e)
{
    if (OnException) {
        OnException(e);
        return;
    }
    const QByteArray text = ErrorReportText(QByteArray(e.what()));
    // Also on standard error, so that the session's journal keeps what a
    // box on an unattended screen said, with the station it belongs to:
    // every one, storm or not.
    const auto* socketError = dynamic_cast<const ESocketError*>(&e);
    const QByteArray station =
        socketError && !socketError->Station().empty() ? QByteArray::fromStdString(socketError->Station()) + " - " : "";
    TJournal::Instance().Notice(Title + ": " + station + text);
    // Past a hundred waiting, more boxes tell the operator nothing new;
    // standard error above has every one.
    if (pendingReports_.size() >= kMaxPendingReports)
        return;
    pendingReports_.push_back(text);
    QTimer::singleShot(0, this, [this] { ShowPendingReports(); });
}

void TApplication::ShowPendingReports()
{
    // One box at a time: errors that come while a box waits for its OK are
    // shown after it, instead of each opening a box inside the last one,
    // which on an unattended screen would nest without end.
    if (showingReport_)
        return;
    // A window shown a moment ago has its place and frame once it is on the
    // screen: the box waits for that (the reports are on standard error
    // already), to be centred on where the window is.
    if (MainForm && IsBeingMapped(*MainForm)) {
        MainForm->windowHandle()->installEventFilter(this);
        return;
    }
    showingReport_ = true;
    while (!pendingReports_.empty()) {
        const QByteArray message = pendingReports_.front();
        pendingReports_.pop_front();
        bool closeRequested = false;
        {
            const HeldCloseRequest held(MainForm, shuttingDown_);
            ShowException(message);
            closeRequested = held.Requested();
        }
        // Asked while the box was open: carried out now it is answered. The
        // reports still waiting are on standard error already.
        if (closeRequested && MainForm && MainForm->close()) {
            pendingReports_.clear();
            break;
        }
    }
    showingReport_ = false;
}

void TApplication::ShowException(const QByteArray& message)
{
    // The main window while it exists: on Wayland a box without a parent
    // can go behind it, and on X11 it is centred on the screen. On the
    // heap, as its owner may close and take it along while it is open (a
    // shutdown signal handled in its loop).
    windowReserve_.Release();
    QPointer<TErrorReportBox> box =
        new TErrorReportBox(Title, message, MainForm ? MainForm.data() : QApplication::activeWindow());
    box->installEventFilter(this);
    box->exec();
    delete box;
    windowReserve_.Fill();
}

bool TApplication::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Expose && MainForm && watched == MainForm->windowHandle()) {
        watched->removeEventFilter(this);
        QTimer::singleShot(0, this, [this] { ShowPendingReports(); });
    }
    // A box's first paint comes once its backing store has been made: the
    // reserve is taken back after it, for a box that stays open for long.
    if (event->type() == QEvent::Paint && qobject_cast<QMessageBox*>(watched)) {
        watched->removeEventFilter(this);
        QTimer::singleShot(0, this, [this] { windowReserve_.Fill(); });
    }
    return QObject::eventFilter(watched, event);
}

void TApplication::InstallShutdownSignals(std::function<void()> handler)
{
    shutdownHandler_ = std::move(handler);
    if (signalWriteEnd < 0) {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) != 0)
            return;
        signalWriteEnd = ends[0];
        signalReadEnd = ends[1];
        auto* notifier = new QSocketNotifier(signalReadEnd, QSocketNotifier::Read, this);
        connect(notifier, &QSocketNotifier::activated, this, [this] {
            char buffer[64];
            while (::read(signalReadEnd, buffer, sizeof buffer) > 0) {
            }
            if (shutdownHandler_) {
                shuttingDown_ = true;
                Dispatch(shutdownHandler_);
                shuttingDown_ = false;
            }
        });
        struct sigaction action = {};
        action.sa_handler = OnShutdownSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        for (int sig : {SIGTERM, SIGINT, SIGHUP})
            ::sigaction(sig, &action, nullptr);
    }
}

void TApplication::InstallSessionSave(std::function<bool()> save)
{
    auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (!application)
        return;
    // Direct, so the answer is given before the session manager is told.
    connect(
        application, &QGuiApplication::commitDataRequest, this,
        [save = std::move(save)](QSessionManager& manager) {
            if (!save() && manager.allowsErrorInteraction())
                manager.cancel();
        },
        Qt::DirectConnection);
}

} // namespace platform
