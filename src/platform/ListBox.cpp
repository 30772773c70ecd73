/*
 * Keeps a list widget's rows alongside a byte-string copy of each text, which the methods read and
 * search instead of the widget's items. Every insertion goes through InsertAt, which updates both
 * and marks the case-folded look-up map stale; any deletion or clear marks it stale too, and
 * FindExact rebuilds it on its next call. Row heights come from a delegate that reads the list's
 * itemHeight by reference.
 */
#include "platform/ListBox.h"

#include "platform/Exceptions.h"

#include <QStyledItemDelegate>
#include <algorithm>

namespace platform {

namespace {

// Rows of a fixed height, whatever the font says.
class FixedHeightDelegate : public QStyledItemDelegate {
public:
    // Holds a reference to the list's itemHeight, so SetItemHeight needs no new delegate, only a
    // relayout; the list parents the delegate and so outlives it.
    FixedHeightDelegate(QObject* parent, const int& height)
        : QStyledItemDelegate(parent), height(height)
    {
    }
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        // Keeps the style's width and forces only the height.
        return {QStyledItemDelegate::sizeHint(option, index).width(), height};
    }

private:
    const int& height;
};

int CompareIgnoringCase(const QByteArray& a, const QByteArray& b)
{
    return FoldCase(a).compare(FoldCase(b));
}

} // namespace

QByteArray FoldCase(const QByteArray& text)
{
    QByteArray folded = text;
    // Only ASCII A to Z are lowered; every other byte, 8-bit letters included, stays as it is.
    for (char& c : folded)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return folded;
}

TListBox::TListBox(QWidget* parent) : QListWidget(parent)
{
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setUniformItemSizes(true);
    setItemDelegate(new FixedHeightDelegate(this, itemHeight));
}

void TListBox::SetItemHeight(int pixels)
{
    itemHeight = pixels;
    // The relayout makes the delegate's new height take effect on rows already shown.
    doItemsLayout();
}

int TListBox::ItemCount() const
{
    return static_cast<int>(items.size());
}

void TListBox::CheckIndex(int index) const
{
    if (index < 0 || index >= ItemCount())
        throw EListError(QByteArray("List index out of bounds (") + QByteArray::number(index) + ")");
}

QByteArray TListBox::ItemText(int index) const
{
    CheckIndex(index);
    return items[static_cast<size_t>(index)];
}

int TListBox::AddItem(const QByteArray& text)
{
    int index = ItemCount();
    if (Sorted) {
        // After any equal items, so equal texts keep their order of arrival.
        auto place = std::upper_bound(items.begin(), items.end(), text,
                                      [](const QByteArray& value, const QByteArray& item) {
                                          // upper_bound needs items already in this order; with
                                          // items alpha and Beta, adding beta lands at index 2,
                                          // after Beta.
                                          return CompareIgnoringCase(value, item) < 0;
                                      });
        index = static_cast<int>(place - items.begin());
    }
    InsertAt(index, text);
    return index;
}

void TListBox::InsertItem(int index, const QByteArray& text)
{
    // Out-of-range indexes are clamped: -5 inserts first, and anything past the end appends.
    InsertAt(std::clamp(index, 0, ItemCount()), text);
}

void TListBox::InsertAt(int index, const QByteArray& text)
{
    items.insert(items.begin() + index, text);
    // The widget shows the text decoded from the local 8-bit encoding, while items keeps the bytes
    // as given.
    insertItem(index, QString::fromLocal8Bit(text));
    indexValid = false;
}

int TListBox::FindExact(const QByteArray& text) const
{
    if (!indexValid) {
        firstIndexOf.clear();
        // Filled from the last row up, so a lower row with the same folded text overwrites a later
        // one: rows A and a map "a" to 0.
        for (int i = ItemCount() - 1; i >= 0; --i)
            firstIndexOf.insert(FoldCase(items[static_cast<size_t>(i)]), i);
        indexValid = true;
    }
    // A text without capitals is its own folded form: the usual look-up
    // (an address) makes no copy.
    const bool folded = std::none_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
    // -1 when no row matches, ignoring ASCII case.
    return firstIndexOf.value(folded ? text : FoldCase(text), -1);
}

void TListBox::DeleteItem(int index)
{
    // An out-of-range index is ignored here, while ItemText and the selection methods throw
    // EListError.
    if (index < 0 || index >= ItemCount())
        return;
    items.erase(items.begin() + index);
    delete takeItem(index);
    indexValid = false;
}

void TListBox::ClearItems()
{
    items.clear();
    clear();
    indexValid = false;
}

bool TListBox::IsSelected(int index) const
{
    CheckIndex(index);
    return item(index)->isSelected();
}

void TListBox::SetSelected(int index, bool selected)
{
    CheckIndex(index);
    item(index)->setSelected(selected);
}

} // namespace platform
