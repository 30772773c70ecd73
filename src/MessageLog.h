#pragma once
// The message log's rules on its memo: a new line goes on top, and the cut
// after each relay keeps the newest kLogLinesKept rows. The window and the
// log benchmark both use these, so what is measured is what runs.

#include <QByteArray>

namespace platform {
class TMemo;
}

namespace messagelog {

inline constexpr int kLogLinesKept = 20;

void AddLogLine(platform::TMemo& memo, const QByteArray& line);
void TrimMessageMemo(platform::TMemo& memo);

} // namespace messagelog
