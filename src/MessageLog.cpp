#include "MessageLog.h"

#include "platform/Memo.h"

namespace messagelog {

void AddLogLine(platform::TMemo& memo, const QByteArray& line)
{
    memo.InsertLine(0, line);
    memo.ScrollToTop();
}

void TrimMessageMemo(platform::TMemo& memo)
{
    while (memo.LineCount() > kLogLinesKept)
        memo.DeleteLine(memo.LineCount() - 1);
    memo.ScrollToTop();
}

} // namespace messagelog
