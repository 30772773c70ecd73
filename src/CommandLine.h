#pragma once
// The command line: --help, --version, --journal and the toolkit's own options.

#include <QByteArray>
#include <optional>

// Answers --help and --version on standard output and a wrong command line
// on standard error, before any window or display is needed; returns the
// exit code then. Returns nothing when the program is to run: no arguments,
// --journal (which it applies), or the toolkit's options, which the
// application object consumes.
std::optional<int> AnswerCommandLine(int argc, char* argv[], const QByteArray& title);

// Where the user chose no window system (QT_QPA_PLATFORM, -platform, which
// wins over the environment), X11 whenever an X display is named, Wayland
// only without one: only on X11 does the window open where it was closed.
// Call before the application object.
void PreferX11();

// With no display to be had (none named, or an X display named that no X
// server answers, with no other window system to fall back on), says so on
// one line, with the ways to run without one (the user service only where
// it is installed), and returns the exit code; the toolkit would abort.
// Returns nothing when a display may be there. Call before the application
// object.
std::optional<int> RefuseWithoutDisplay(int argc, char* argv[]);
