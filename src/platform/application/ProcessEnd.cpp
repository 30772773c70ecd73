#include "platform/application/ProcessEnd.h"

#include <QGuiApplication>

#include <cstdio>
#include <unistd.h>

namespace platform {

void EndHereOnWayland(int exitCode)
{
    if (!QGuiApplication::platformName().startsWith("wayland"))
        return;
    // _exit, not exit: exit would run the toolkit's global destructors
    // while the application object still lives.
    std::fflush(nullptr);
    ::_exit(exitCode);
}

} // namespace platform
