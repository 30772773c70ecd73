#pragma once
// A list box of byte strings. Each item keeps its exact bytes, so what is
// read from a file is written back unchanged, and is shown in the locale's
// encoding (bytes that are not valid in it show as replacement marks).
// Sorting and look-ups work on the bytes and ignore ASCII letter case.

#include "platform/controls/CaseFoldedIndex.h"

#include <QByteArray>
#include <QIcon>
#include <QList>
#include <QListWidget>
#include <QTimer>

#include <functional>

namespace platform {

class TListBox : public QListWidget {
public:
    explicit TListBox(QWidget* parent);

    bool Sorted = false;  // AddItem puts items_ at their sorted place

    int ItemCount() const;
    QByteArray ItemText(int index) const;       // EListError outside the list
    int AddItem(const QByteArray& text);        // sorted place when Sorted; returns index
    void InsertItem(int index, const QByteArray& text);  // at index, never sorted
    int FindExact(const QByteArray& text) const;  // first equal item ignoring case, or -1
    void DeleteItem(int index);                 // outside the list: nothing
    void ClearItems();
    bool IsSelected(int index) const;           // EListError outside the list
    void SetSelected(int index, bool selected); // EListError outside the list

    void SetItemHeight(int pixels);

    // A mark before an item's text, the text itself unchanged, and the item
    // greyed (dimmed, still readable on the palette's base) or not. `look` names the pair: setting the same look again
    // changes nothing and repaints nothing.
    void SetItemLook(int index, int look, const QIcon& mark, bool greyed);
    // An item's tooltip, also its description for screen readers: asked
    // for when one is shown, so it costs nothing until then.
    std::function<QString(int index)> ItemDetails;

    // Counts the changes to the items: equal revisions, equal items, so an
    // answer derived from them can be kept until the revision moves.
    quint64 Revision() const { return revision_; }

protected:
    bool event(QEvent* event) override;

private:
    void InsertAt(int index, const QByteArray& text);
    void CheckIndex(int index) const;
    void Changed();
    void ShowHeldChanges();

    // A QList, not a std::vector: it moves its QByteArrays as plain bytes,
    // so an insert in the middle of a sorted list costs a memmove.
    QList<QByteArray> items_;
    CaseFoldedIndex firstIndexOf_;  // told of every change to items_
    quint64 revision_ = 0;
    int itemHeight_ = 13;
    // A burst of connects changes the list thousands of times a second, and
    // every repaint draws each visible row again: changes are shown at most
    // 25 times a second, which still reads as immediate.
    static constexpr int kRepaintIntervalMs = 40;
    QTimer repaintTimer_;      // runs for an interval after a change is shown
    bool repaintHeld_ = false; // changes came during it: repaint when it ends
};

} // namespace platform
