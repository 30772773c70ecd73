#include "MessageLog.h"

#include "platform/controls/Memo.h"

namespace messagelog {

namespace {

// Removes bottom rows, one displayed row at a time, down to `rows`.
void CutToRows(platform::TMemo& memo, int rows)
{
    while (memo.LineCount() > rows)
        memo.DeleteLine(memo.LineCount() - 1);
}

} // namespace

void AddLogLine(platform::TMemo& memo, const QByteArray& line)
{
    memo.InsertLine(0, line);
    CutToRows(memo, kMaxLogRows);
    memo.ScrollToTop();
}

void TrimMessageMemo(platform::TMemo& memo)
{
    CutToRows(memo, kLogLinesKept);
    memo.ScrollToTop();
}

} // namespace messagelog
