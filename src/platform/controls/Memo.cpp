#include "platform/controls/Memo.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextLayout>

#include <cmath>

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
    syncTimer_.setSingleShot(true);
    syncTimer_.setInterval(kSyncDelayMs);
    connect(&syncTimer_, &QTimer::timeout, this, [this] { SyncWidget(); });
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
    auto cached = rowsCache_.constFind(text);
    if (cached != rowsCache_.constEnd())
        return *cached;
    const int rows = SurelyOneRow(text) ? 1 : static_cast<int>(RowStarts(text).size());
    if (rowsCache_.size() >= kRowsCacheLimit)
        rowsCache_.clear();
    rowsCache_.insert(text, rows);
    return rows;
}

bool TMemo::SurelyOneRow(const QByteArray& text) const
{
    // Kerning and hinting move a shaped line's width by far less than the
    // tenth kept free here, so a text whose advances add up to less is one
    // row without being laid out; near the edge the layout decides. In
    // 1/64 pixels, rounded up; a character that is not printable (a tab's
    // advance depends on where it stands) counts as too wide.
    constexpr int kTooWide = 1 << 24;
    if (glyphAdvances_.empty()) {
        const QFontMetricsF metrics(font());
        glyphAdvances_.resize(256);
        for (int c = 0; c < 256; ++c) {
            const bool printable = (c >= 0x20 && c < 0x7f) || c >= 0xa0;
            glyphAdvances_[static_cast<size_t>(c)] =
                printable ? static_cast<int>(std::ceil(metrics.horizontalAdvance(QChar(c)) * 64)) : kTooWide;
        }
    }
    const int limit = static_cast<int>(0.9 * 64 * (wrapWidth_ - 2 * document()->documentMargin()));
    int width = 0;
    for (char c : text) {
        width += glyphAdvances_[static_cast<unsigned char>(c)];
        if (width > limit)
            return false;
    }
    return true;
}

std::vector<int> TMemo::RowStarts(const QByteArray& text) const
{
    // Laid out as the widget lays out a block.
    QTextLayout layout(QString::fromLatin1(text), font());
    layout.setTextOption(document()->defaultTextOption());
    const qreal margin = document()->documentMargin();
    const qreal available =
        wrapWidth_ > 0 ? wrapWidth_ - 2 * margin : static_cast<qreal>(INT_MAX);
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
    wrapWidth_ = WrapWidth();
    rowsCache_.clear();
    rowCount_ = 0;
    for (Paragraph& p : paragraphs_) {
        p.rows = RowsOf(p.text);
        rowCount_ += p.rows;
    }
}

void TMemo::changeEvent(QEvent* event)
{
    QPlainTextEdit::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        glyphAdvances_.clear();
        Rewrap();
    }
}

void TMemo::resizeEvent(QResizeEvent* event)
{
    QPlainTextEdit::resizeEvent(event);
    if (WrapWidth() != wrapWidth_)
        Rewrap();
}

int TMemo::LineCount() const
{
    return rowCount_;
}

QByteArray TMemo::Text() const
{
    QByteArray text;
    for (const Paragraph& p : paragraphs_) {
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
    if (wrapWidth_ != WrapWidth()) {
        wrapWidth_ = WrapWidth();
        rowsCache_.clear();
    }
    paragraphs_.clear();
    rowCount_ = 0;
    const QList<QByteArray> pieces = SplitAtLineBreaks(text);
    for (qsizetype i = 0; i < pieces.size(); ++i) {
        const bool last = i + 1 == pieces.size();
        if (last && pieces[i].isEmpty())
            break;  // the empty row after a final line break is no line
        paragraphs_.push_back({pieces[i], RowsOf(pieces[i]), !last});
        rowCount_ += paragraphs_.back().rows;
    }
    fullSyncNeeded_ = true;
    ScheduleSync();
}

int TMemo::CharOffsetOfRow(int row, const QByteArray& flat) const
{
    // Offset in the CR LF text where displayed row `row` starts; the text's
    // length for the row after the last.
    int offset = 0;
    for (const Paragraph& p : paragraphs_) {
        if (row < p.rows)
            return offset + RowStarts(p.text)[static_cast<size_t>(row)];
        row -= p.rows;
        offset += static_cast<int>(p.text.size()) + (p.terminated ? 2 : 0);
    }
    return static_cast<int>(flat.size());
}

QByteArray TMemo::LineText(int index) const
{
    if (index < 0 || index >= rowCount_)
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
        if (wrapWidth_ != WrapWidth())
            Rewrap();
        paragraphs_.push_front({text, RowsOf(text), true});
        rowCount_ += paragraphs_.front().rows;
        ++unsyncedFront_;
        ScheduleSync();
        return;
    }
    if (index < 0 || index > rowCount_)
        return;
    QByteArray flat = Text();
    const int at = CharOffsetOfRow(index, flat);
    // Inserting after an unterminated last row starts a new line first.
    const bool needsBreak = index == rowCount_ && !flat.isEmpty() && !flat.endsWith("\r\n");
    flat.insert(at, (needsBreak ? QByteArray("\r\n") : QByteArray()) + text + "\r\n");
    ReplaceAll(flat);
}

void TMemo::DeleteLine(int index)
{
    if (index < 0 || index >= rowCount_)
        return;
    if (wrapWidth_ != WrapWidth())
        Rewrap();
    if (index == rowCount_ - 1) {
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
    Paragraph& last = paragraphs_.back();
    const bool inWidget = static_cast<int>(paragraphs_.size()) > unsyncedFront_;
    int removedChars;
    if (last.rows <= 1) {
        removedChars = static_cast<int>(last.text.size()) + (last.terminated ? 1 : 0);
        rowCount_ -= last.rows;
        paragraphs_.pop_back();
    } else {
        // The cut keeps the first rows of a wrapped paragraph; its line
        // break goes with the removed row.
        const int start = RowStarts(last.text).back();
        removedChars = static_cast<int>(last.text.size()) - start + (last.terminated ? 1 : 0);
        last.text.truncate(start);
        last.terminated = false;
        rowCount_ -= last.rows;
        last.rows = RowsOf(last.text);
        rowCount_ += last.rows;
    }
    if (inWidget)
        trimmedFromEnd_ += removedChars;
    else
        fullSyncNeeded_ = true;  // the cut reached lines the widget has not got yet
    ScheduleSync();
}

void TMemo::ScrollToTop()
{
    scrollToTopPending_ = true;
    ScheduleSync();
}

void TMemo::ScheduleSync()
{
    if (!syncTimer_.isActive())
        syncTimer_.start();
}

void TMemo::SyncWidget()
{
    syncTimer_.stop();
    if (fullSyncNeeded_)
        ReplaceChangedBlocks();
    else
        ApplyFrontAndEnd();
    fullSyncNeeded_ = false;
    unsyncedFront_ = 0;
    trimmedFromEnd_ = 0;
    if (scrollToTopPending_) {
        scrollToTopPending_ = false;
        verticalScrollBar()->setValue(0);
    }
}

void TMemo::ApplyFrontAndEnd()
{
    QTextCursor cursor(document());
    cursor.beginEditBlock();
    if (trimmedFromEnd_ > 0) {
        // By position, not by cursor moves: a move steps through the
        // layout of every block it passes.
        const int end = document()->characterCount() - 1;
        cursor.setPosition(end);
        cursor.setPosition(end - trimmedFromEnd_, QTextCursor::KeepAnchor);
        cursor.removeSelectedText();
    }
    if (unsyncedFront_ > 0) {
        QString front;
        for (int i = 0; i < unsyncedFront_; ++i) {
            front += QString::fromLatin1(paragraphs_[static_cast<size_t>(i)].text);
            front += QChar('\n');
        }
        cursor.movePosition(QTextCursor::Start);
        cursor.insertText(front);
    }
    cursor.endEditBlock();
}

void TMemo::ReplaceChangedBlocks()
{
    // The blocks the widget should hold: one a paragraph, and the empty one
    // after a final line break.
    std::vector<QLatin1StringView> wanted;
    wanted.reserve(paragraphs_.size() + 1);
    for (const Paragraph& p : paragraphs_)
        wanted.emplace_back(p.text);
    if (paragraphs_.empty() || paragraphs_.back().terminated)
        wanted.emplace_back();
    std::vector<QTextBlock> shown;
    for (QTextBlock block = document()->begin(); block.isValid(); block = block.next())
        shown.push_back(block);

    // Only the blocks between the common start and the common end are
    // replaced. A busy relay rewrites its few kept rows with the same lines
    // again and again; untouched, they are neither laid out nor painted.
    const size_t common = std::min(shown.size(), wanted.size());
    size_t head = 0;
    while (head < common && shown[head].text() == wanted[head])
        ++head;
    if (head == common && shown.size() == wanted.size())
        return;
    // At least one block stays on each side, so that the change is always
    // one run of blocks replaced by another.
    head = std::min(head, common - 1);
    size_t tail = 0;
    while (tail < common - head - 1 && shown[shown.size() - 1 - tail].text() == wanted[wanted.size() - 1 - tail])
        ++tail;
    QString replacement;
    for (size_t i = head; i < wanted.size() - tail; ++i) {
        if (i > head)
            replacement += QChar('\n');
        replacement += wanted[i];
    }
    const QTextBlock& last = shown[shown.size() - 1 - tail];
    QTextCursor cursor(document());
    cursor.setPosition(shown[head].position());
    cursor.setPosition(last.position() + last.length() - 1, QTextCursor::KeepAnchor);
    cursor.insertText(replacement);
}

} // namespace platform
