#include "platform/journal/QtMessageFilter.h"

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
    passOn(type, context, message);
}

} // namespace

void FilterToolkitNoise()
{
    if (!passOn)
        passOn = qInstallMessageHandler(Filter);
}

} // namespace platform
