#pragma once
// Whether the heavy desktops' cases run.

#include <QtGlobal>

// The heavy desktops (KWin, mutter) are tested only when asked
// (scripts/run-desktop-tests, which installs them).
inline bool DesktopTestsAsked()
{
    return qEnvironmentVariableIsSet("TALVEX_DESKTOP_TESTS");
}
inline const char* const kDesktopTestsSkipped =
    "KWin and mutter are tested by scripts/run-desktop-tests, which installs them (scripts/ensure-packages desktops)";
