#pragma once
// The message log's rules on its memo: a new line goes on top, and the cut
// after each relay keeps the newest kLogLinesKept rows. The window and the
// log benchmark both use these, so what is measured is what runs.
//
// Between relays only connection events write, and any client on the network
// can make them: without a bound the log would grow by every connect. So a
// new line pushes the oldest rows out past kMaxLogRows: over 800 screens of
// the log at its designed height (six rows), about 1.5 MB of model and widget.
// Nobody scrolls further, and it stays far above the relay's cut, which
// therefore keeps exactly the rows it would keep without the bound.

#include <QByteArray>

namespace platform {
class TMemo;
}

namespace messagelog {

inline constexpr int kLogLinesKept = 20;
inline constexpr int kMaxLogRows = 5000;

void AddLogLine(platform::TMemo& memo, const QByteArray& line);
void TrimMessageMemo(platform::TMemo& memo);

} // namespace messagelog
