#pragma once
// A read-only, word-wrapping text box whose lines are the rows it displays:
// a text wider than the box takes two or more lines, each counted and
// deleted on its own.
//
// The text lives in a model of paragraphs, each with its row count at the
// current width, so counting is O(1) and a cut costs what it removes. The
// widget is brought up to date at most once per kSyncDelayMs, so a burst of
// relays costs one layout and repaint, not one per relay, and lines written
// and cut in between never reach the widget. Rows the widget already shows
// with the same text are left alone.

#include <QByteArray>
#include <QHash>
#include <QPlainTextEdit>
#include <QTimer>
#include <deque>
#include <vector>

namespace platform {

class TMemo : public QPlainTextEdit {
public:
    explicit TMemo(QWidget* parent);

    int LineCount() const;                             // displayed rows, less a last empty one
    void InsertLine(int index, const QByteArray& text); // text + line break where row index starts
    void DeleteLine(int index);                         // a row with its line break
    void ScrollToTop();

    QByteArray Text() const;                 // the whole text, line breaks as CR LF
    void SetText(const QByteArray& text);
    QByteArray LineText(int index) const;    // the characters of one displayed row

    // Applies pending changes to the widget now instead of at the next turn.
    void SyncWidget();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;  // a new font: rows counted again

private:
    struct Paragraph {
        QByteArray text;
        int rows;
        bool terminated;  // followed by a line break
    };

    int WrapWidth() const;
    int RowsOf(const QByteArray& text) const;
    bool SurelyOneRow(const QByteArray& text) const;  // fits without a layout
    std::vector<int> RowStarts(const QByteArray& text) const;
    void Rewrap();
    void ReplaceAll(const QByteArray& text);
    int CharOffsetOfRow(int row, const QByteArray& flat) const;
    void DeleteLastRow();
    void ScheduleSync();
    // The widget's two ways to catch up: new lines at the top and characters
    // cut from the end, or, when the cut reached lines it never got, the
    // blocks that differ from the model.
    void ApplyFrontAndEnd();
    void ReplaceChangedBlocks();

    std::deque<Paragraph> paragraphs_;
    int rowCount_ = 0;
    int wrapWidth_ = -1;
    mutable QHash<QByteArray, int> rowsCache_;  // rows of a text at wrapWidth_
    mutable std::vector<int> glyphAdvances_;  // of each Latin-1 character in font(), in 1/64 px

    // What the widget lacks: paragraphs new at the front, characters gone
    // from the end, or everything.
    int unsyncedFront_ = 0;
    int trimmedFromEnd_ = 0;
    bool fullSyncNeeded_ = false;
    bool scrollToTopPending_ = false;
    // Four refreshes a second read as live to the operator, while the
    // layout and repaint of each (about a millisecond) stay off the
    // relay's latency for all but a few messages in a thousand.
    static constexpr int kSyncDelayMs = 250;
    QTimer syncTimer_;
};

} // namespace platform
