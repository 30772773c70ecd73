#pragma once
// The rows a memo's widget itself shows, less a last empty one: what the
// operator sees, to hold the memo's own count against.

#include "platform/controls/Memo.h"

#include <QAbstractTextDocumentLayout>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>

inline int WidgetRows(platform::TMemo& memo)
{
    memo.SyncWidget();
    int rows = 0;
    QTextDocument* doc = memo.document();
    for (QTextBlock block = doc->begin(); block.isValid(); block = block.next()) {
        const bool lastEmpty = !block.next().isValid() && block.text().isEmpty();
        doc->documentLayout()->blockBoundingRect(block); // lays the block out now
        if (!lastEmpty)
            rows += block.layout()->lineCount();
    }
    return rows;
}
