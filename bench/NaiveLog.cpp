/*
 * Keeps a QPlainTextEdit's document as a newest-first log. Each added line is inserted at the
 * start of the document. Trim removes displayed rows, which are wrapped lines rather than blocks,
 * from the bottom one at a time, laying out and recounting the whole document before each removal.
 */
#include "NaiveLog.h"

#include <QAbstractTextDocumentLayout>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextLayout>

// The trailing line break keeps each line in its own block, so the document ends with an empty
// block.
void NaiveLog::AddLine(const QByteArray& line)
{
    QTextCursor cursor(edit_.document());
    cursor.movePosition(QTextCursor::Start);
    cursor.insertText(QString::fromLatin1(line) + QChar('\n'));
    edit_.verticalScrollBar()->setValue(0);
}

// Asking for a block's rectangle forces its layout, so lineCount reflects wrapping at the current
// width. For example, blocks with 1, 2 and 1 rows plus the empty final block give 1 + 2 + 1 + 1 -
// 1 = 4.
int NaiveLog::RowCount() const
{
    QTextDocument* document = edit_.document();
    int rows = 0;
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        document->documentLayout()->blockBoundingRect(block);  // lays the block out
        rows += block.layout()->lineCount();
    }
    // The empty row after a final line break is no line.
    if (document->lastBlock().text().isEmpty())
        --rows;
    return rows;
}

// Selects from the document's end back to the start of the last displayed row. When that row
// begins its block, the selection also takes the line break before it, so the whole block goes.
void NaiveLog::DeleteLastRow()
{
    QTextDocument* document = edit_.document();
    QTextBlock last = document->lastBlock();
    if (last.text().isEmpty())
        last = last.previous();  // the row before the final line break
    // The layout is valid here because Trim's RowCount call has just laid out every block.
    const QTextLayout* layout = last.layout();
    const QTextLine row = layout->lineAt(layout->lineCount() - 1);
    QTextCursor cursor(document);
    cursor.movePosition(QTextCursor::End);
    cursor.setPosition(last.position() + row.textStart() - (row.textStart() == 0 ? 1 : 0),
                       QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
}

// Every deletion is followed by a full recount, so trimming n rows lays out the document n + 1
// times.
void NaiveLog::Trim(int keep)
{
    while (RowCount() > keep)
        DeleteLastRow();
    edit_.verticalScrollBar()->setValue(0);
}
