#include "platform/Memo.h"

#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextLayout>

namespace platform {

namespace {

// Splits text at CR LF, lone CR or lone LF. The last piece is what follows
// the last break (empty if the text ends with one).
QList<QByteArray> SplitAtLineBreaks(const QByteArray& text)
{
    QList<QByteArray> pieces;
    qsizetype start = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] != '\r' && text[i] != '\n')
            continue;
        pieces.append(text.mid(start, i - start));
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            ++i;
        start = i + 1;
    }
    pieces.append(text.mid(start));
    return pieces;
}

// Texts whose row counts are kept. A log repeats one line a station, in
// turn: with more stations than places, every look-up missed and laid the
// line out again (a relay to 5,000 stations spent most of its time there).
// Room for 16,384 stations' lines, about 2 MB when full.
constexpr int kRowsCacheLimit = 16384;

} // namespace

TMemo::TMemo(QWidget* parent) : QPlainTextEdit(parent)
{
    setReadOnly(true);
    setUndoRedoEnabled(false);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    document()->setDocumentMargin(2);
    syncTimer.setSingleShot(true);
    syncTimer.setInterval(kSyncDelayMs);
    connect(&syncTimer, &QTimer::timeout, this, [this] { SyncWidget(); });
}

int TMemo::WrapWidth() const
{
    // The geometry, not the viewport, so the count is right before the
    // widget is first shown and laid out.
    return width() - 2 * frameWidth();
}

int TMemo::RowsOf(const QByteArray& text) const
{
    if (text.isEmpty())
        return 1;
    auto cached = rowsCache.constFind(text);
    if (cached != rowsCache.constEnd())
        return *cached;
    const int rows = static_cast<int>(RowStarts(text).size());
    if (rowsCache.size() >= kRowsCacheLimit)
        rowsCache.clear();
    rowsCache.insert(text, rows);
    return rows;
}

std::vector<int> TMemo::RowStarts(const QByteArray& text) const
{
    // Laid out as the widget lays out a block.
    QTextLayout layout(QString::fromLatin1(text), font());
    layout.setTextOption(document()->defaultTextOption());
    const qreal margin = document()->documentMargin();
    const qreal available =
        wrapWidth > 0 ? wrapWidth - 2 * margin : static_cast<qreal>(INT_MAX);
    std::vector<int> starts;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLeadingIncluded(true);
        line.setLineWidth(available);
        starts.push_back(line.textStart());
    }
    layout.endLayout();
    if (starts.empty())
        starts.push_back(0);
    return starts;
}

void TMemo::Rewrap()
{
    wrapWidth = WrapWidth();
    rowsCache.clear();
    rowCount = 0;
    for (Paragraph& p : paragraphs) {
        p.rows = RowsOf(p.text);
        rowCount += p.rows;
    }
}

void TMemo::resizeEvent(QResizeEvent* event)
{
    QPlainTextEdit::resizeEvent(event);
    if (WrapWidth() != wrapWidth)
        Rewrap();
}

int TMemo::LineCount() const
{
    return rowCount;
}

QByteArray TMemo::Text() const
{
    QByteArray text;
    for (const Paragraph& p : paragraphs) {
        text += p.text;
        if (p.terminated)
            text += "\r\n";
    }
    return text;
}

void TMemo::SetText(const QByteArray& text)
{
    ReplaceAll(text);
}

void TMemo::ReplaceAll(const QByteArray& text)
{
    if (wrapWidth != WrapWidth()) {
        wrapWidth = WrapWidth();
        rowsCache.clear();
    }
    paragraphs.clear();
    rowCount = 0;
    const QList<QByteArray> pieces = SplitAtLineBreaks(text);
    for (qsizetype i = 0; i < pieces.size(); ++i) {
        const bool last = i + 1 == pieces.size();
        if (last && pieces[i].isEmpty())
            break;  // the empty row after a final line break is no line
        paragraphs.push_back({pieces[i], RowsOf(pieces[i]), !last});
        rowCount += paragraphs.back().rows;
    }
    fullSyncNeeded = true;
    ScheduleSync();
}

int TMemo::CharOffsetOfRow(int row, const QByteArray& flat) const
{
    // Offset in the CR LF text where displayed row `row` starts; the text's
    // length for the row after the last.
    int offset = 0;
    for (const Paragraph& p : paragraphs) {
        if (row < p.rows)
            return offset + RowStarts(p.text)[static_cast<size_t>(row)];
        row -= p.rows;
        offset += static_cast<int>(p.text.size()) + (p.terminated ? 2 : 0);
    }
    return static_cast<int>(flat.size());
}

QByteArray TMemo::LineText(int index) const
{
    if (index < 0 || index >= rowCount)
        return {};
    const QByteArray flat = Text();
    const int start = CharOffsetOfRow(index, flat);
    int end = CharOffsetOfRow(index + 1, flat);
    QByteArray row = flat.mid(start, end - start);
    if (row.endsWith("\r\n"))
        row.chop(2);
    return row;
}

void TMemo::InsertLine(int index, const QByteArray& text)
{
    const bool plain = !text.contains('\r') && !text.contains('\n');
    if (index == 0 && plain) {
        if (wrapWidth != WrapWidth())
            Rewrap();
        paragraphs.push_front({text, RowsOf(text), true});
        rowCount += paragraphs.front().rows;
        ++unsyncedFront;
        ScheduleSync();
        return;
    }
    if (index < 0 || index > rowCount)
        return;
    QByteArray flat = Text();
    const int at = CharOffsetOfRow(index, flat);
    // Inserting after an unterminated last row starts a new line first.
    const bool needsBreak = index == rowCount && !flat.isEmpty() && !flat.endsWith("\r\n");
    flat.insert(at, (needsBreak ? QByteArray("\r\n") : QByteArray()) + text + "\r\n");
    ReplaceAll(flat);
}

void TMemo::DeleteLine(int index)
{
    if (index < 0 || index >= rowCount)
        return;
    if (wrapWidth != WrapWidth())
        Rewrap();
    if (index == rowCount - 1) {
        DeleteLastRow();
        return;
    }
    QByteArray flat = Text();
    const int start = CharOffsetOfRow(index, flat);
    const int end = CharOffsetOfRow(index + 1, flat);
    flat.remove(start, end - start);
    ReplaceAll(flat);
}

void TMemo::DeleteLastRow()
{
    Paragraph& last = paragraphs.back();
    const bool inWidget = static_cast<int>(paragraphs.size()) > unsyncedFront;
    int removedChars;
    if (last.rows <= 1) {
        removedChars = static_cast<int>(last.text.size()) + (last.terminated ? 1 : 0);
        rowCount -= last.rows;
        paragraphs.pop_back();
    } else {
        // The cut keeps the first rows of a wrapped paragraph; its line
        // break goes with the removed row.
        const int start = RowStarts(last.text).back();
        removedChars = static_cast<int>(last.text.size()) - start + (last.terminated ? 1 : 0);
        last.text.truncate(start);
        last.terminated = false;
        rowCount -= last.rows;
        last.rows = RowsOf(last.text);
        rowCount += last.rows;
    }
    if (inWidget)
        trimmedFromEnd += removedChars;
    else
        fullSyncNeeded = true;  // the cut reached lines the widget has not got yet
    ScheduleSync();
}

void TMemo::ScrollToTop()
{
    scrollToTopPending = true;
    ScheduleSync();
}

void TMemo::ScheduleSync()
{
    if (!syncTimer.isActive())
        syncTimer.start();
}

void TMemo::SyncWidget()
{
    syncTimer.stop();
    if (fullSyncNeeded) {
        QString all;
        for (const Paragraph& p : paragraphs) {
            all += QString::fromLatin1(p.text);
            if (p.terminated)
                all += QChar('\n');
        }
        setPlainText(all);
    } else {
        QTextCursor cursor(document());
        cursor.beginEditBlock();
        if (trimmedFromEnd > 0) {
            // By position, not by cursor moves: a move steps through the
            // layout of every block it passes.
            const int end = document()->characterCount() - 1;
            cursor.setPosition(end);
            cursor.setPosition(end - trimmedFromEnd, QTextCursor::KeepAnchor);
            cursor.removeSelectedText();
        }
        if (unsyncedFront > 0) {
            QString front;
            for (int i = 0; i < unsyncedFront; ++i) {
                front += QString::fromLatin1(paragraphs[static_cast<size_t>(i)].text);
                front += QChar('\n');
            }
            cursor.movePosition(QTextCursor::Start);
            cursor.insertText(front);
        }
        cursor.endEditBlock();
    }
    fullSyncNeeded = false;
    unsyncedFront = 0;
    trimmedFromEnd = 0;
    if (scrollToTopPending) {
        scrollToTopPending = false;
        verticalScrollBar()->setValue(0);
    }
}

} // namespace platform
