#include "platform/journal/QtMessageFilter.h"

#include "platform/journal/Journal.h"

#include <QString>
#include <QtGlobal>

namespace platform {

namespace {

// The offscreen platform (the user service's) says this after every error
// box it is asked to draw.
const char* const kNoise[] = {
    "This plugin does not support propagateSizeHints()",
};

QtMessageHandler passOn = nullptr;

void Filter(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    for (const char* noise : kNoise)
        if (message == QLatin1String(noise))
            return;
    if (type == QtFatalMsg) {
        // The process ends next, its lines before this one out first.
        TJournal::Instance().WaitWritten();
        passOn(type, context, message);
        return;
    }
    TJournal::Instance().Notice(qFormatLogMessage(type, context, message).toLocal8Bit());
}

} // namespace

void FilterToolkitNoise()
{
    if (passOn)
        return;
    TJournal::Instance(); // made here, on the GUI thread, before any message
    passOn = qInstallMessageHandler(Filter);
}

} // namespace platform
