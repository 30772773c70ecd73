#pragma once
// The application object: its title, the default error report and the one
// place where exceptions from handlers are caught before they could cross
// Qt's event dispatch.

#include "platform/files/DescriptorReserve.h"
#include "platform/files/Files.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QWidget>
#include <deque>
#include <exception>
#include <functional>

namespace platform {

class TApplication : public QObject {
    Q_OBJECT
public:
    TApplication();
    ~TApplication() override;

    // Taskbar text and title of every default error report. Kept here rather
    // than in setApplicationDisplayName, which Qt would append to captions.
    QByteArray Title;

    // The main window, once created: the default error report is its
    // dialog (once it has gone, of the active window, if any).
    QPointer<QWidget> MainForm;

    // When set, an exception that leaves a handler goes here instead of the
    // message box. Tests record errors with it.
    std::function<void(const std::exception&)> OnException;

    // Reports an exception that left a handler: OnException if set, else
    // standard error and the modal box, shown after the current handler has
    // returned so that the component that raised it is never re-entered
    // from its own slot.
    void HandleException(const std::exception& e);

    // Runs fn as one handler: anything it throws ends it and is reported.
    // Returns whether fn ran to its end.
    template <class Fn>
    bool Dispatch(Fn&& fn) noexcept
    {
        try {
            fn();
            return true;
        } catch (const std::exception& e) {
            HandleException(e);
        } catch (...) {
            HandleException(std::runtime_error("Unknown exception"));
        }
        return false;
    }

    // Full path of the running executable (its real path).
    static QByteArray ExeName() { return platform::ExeName(); }

    // SIGTERM, SIGINT and SIGHUP ask for an orderly close: handler runs on
    // the GUI thread, not in signal context.
    void InstallShutdownSignals(std::function<void()> handler);

    // A session save, which is also sent for checkpoints where the session
    // goes on: save runs on the GUI thread, and when it returns false the
    // session's end is cancelled where the session manager allows it.
    void InstallSessionSave(std::function<bool()> save);

protected:
    // Tells when the main window, being mapped, comes on the screen.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void ShowPendingReports();
    void ShowException(const QByteArray& message);
    static void RaiseDescriptorLimit();
    std::function<void()> shutdownHandler_;
    bool shuttingDown_ = false;  // the shutdown handler runs: its close is not held
    static constexpr size_t kMaxPendingReports = 100;
    std::deque<QByteArray> pendingReports_;  // reports not shown yet, oldest first
    bool showingReport_ = false;
    // Given up while a report's box is made and first drawn: on X11 that
    // takes descriptors (a shared memory segment comes as one), and without
    // one the toolkit's X connection breaks and the process hangs in it. A
    // box is most likely when connections or the spool have used up the rest.
    TDescriptorReserve windowReserve_{16};
};

// Makes writes that would raise SIGPIPE (a pipe without a reader) or
// SIGXFSZ (past the file size limit) fail with EPIPE or EFBIG instead of
// ending the process. For the whole process: call first in main, before
// anything can write.
void IgnoreWriteSignals();

// The one application object, from its construction to its destruction.
extern TApplication* Application;

// The message of the default error report: "." appended when the last
// character sorts after ".".
QByteArray ErrorReportText(const QByteArray& message);

} // namespace platform
