#include "platform/application/ProcessEnd.h"

#include "platform/journal/Journal.h"

#include <QGuiApplication>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <utility>

namespace platform {

namespace {
std::function<void()> exitFromTheLoop; // the last words; empty once the loop has returned
} // namespace

void OnExitFromTheLoop(std::function<void()> lastWords)
{
    // Registered last, so it runs before the toolkit's own exit handlers.
    if (!exitFromTheLoop)
        std::atexit([] {
            if (exitFromTheLoop)
                std::exchange(exitFromTheLoop, nullptr)();
        });
    exitFromTheLoop = std::move(lastWords);
}

void LoopReturned()
{
    exitFromTheLoop = nullptr;
}

void EndHereOnWayland(int exitCode)
{
    if (!QGuiApplication::platformName().startsWith("wayland"))
        return;
    // _exit, not exit: exit would run the toolkit's global destructors
    // while the application object still lives.
    std::fflush(nullptr);
    TJournal::Instance().Finish();
    ::_exit(exitCode);
}

} // namespace platform
