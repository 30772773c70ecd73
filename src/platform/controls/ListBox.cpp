#include "platform/controls/ListBox.h"

#include "platform/Exceptions.h"
#include "platform/controls/ReadableText.h"
#include "platform/controls/UnitScaleFrame.h"

#include <QEvent>
#include <QStyledItemDelegate>
#include <algorithm>

namespace platform {

namespace {

// Rows of a fixed height, whatever the font says.
class FixedHeightDelegate : public QStyledItemDelegate {
public:
    FixedHeightDelegate(QObject* parent, const int& height)
        : QStyledItemDelegate(parent), height(height)
    {
    }
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        return {QStyledItemDelegate::sizeHint(option, index).width(), height};
    }

private:
    const int& height;
};

// The order of the folded texts (FoldCase), byte by byte as unsigned, a
// prefix first; without folded copies, as a sorted insertion compares with
// a dozen items.
bool LessIgnoringCase(const QByteArray& a, const QByteArray& b)
{
    const auto folded = [](char c) {
        return static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    };
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [&](char x, char y) { return folded(x) < folded(y); });
}

// Asks its list for its details when they are shown.
class DetailedItem : public QListWidgetItem {
public:
    using QListWidgetItem::QListWidgetItem;
    QVariant data(int role) const override
    {
        if (role == Qt::ToolTipRole || role == Qt::AccessibleDescriptionRole) {
            const auto* list = static_cast<const TListBox*>(listWidget());
            if (list && list->ItemDetails)
                return list->ItemDetails(list->row(this));
        }
        return QListWidgetItem::data(role);
    }
};

// The look an item was given by SetItemLook, if any.
constexpr int kLookRole = Qt::UserRole;

} // namespace

TListBox::TListBox(QWidget* parent) : QListWidget(parent)
{
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setUniformItemSizes(true);
    setItemDelegate(new FixedHeightDelegate(this, itemHeight_));
    repaintTimer_.setSingleShot(true);
    repaintTimer_.setInterval(kRepaintIntervalMs);
    connect(&repaintTimer_, &QTimer::timeout, this, [this] { ShowHeldChanges(); });
}

void TListBox::SetItemHeight(int pixels)
{
    itemHeight_ = pixels;
    doItemsLayout();
}

bool TListBox::event(QEvent* event)
{
    if (event->type() == QEvent::Paint && IsFractionalScale(devicePixelRatioF())) {
        PaintFrameAtUnitScale(*this, [this](QPainter& painter) { drawFrame(&painter); });
        return true;
    }
    if (event->type() == QEvent::PaletteChange) {
        // Dimmed rows follow a new palette (a switch to a dark one), or
        // their text would keep the old base's contrast.
        const QColor dimmed = DimmedText(palette());
        for (int i = 0; i < count(); ++i)
            if (item(i)->data(Qt::ForegroundRole).isValid())
                item(i)->setForeground(dimmed);
    }
    return QListWidget::event(event);
}

int TListBox::ItemCount() const
{
    return static_cast<int>(items_.size());
}

void TListBox::CheckIndex(int index) const
{
    if (index < 0 || index >= ItemCount())
        throw EListError(QByteArray("List index out of bounds (") + QByteArray::number(index) + ")");
}

QByteArray TListBox::ItemText(int index) const
{
    CheckIndex(index);
    return items_[index];
}

int TListBox::AddItem(const QByteArray& text)
{
    int index = ItemCount();
    if (Sorted) {
        // After any equal items_, so equal texts keep their order of arrival.
        auto place = std::upper_bound(items_.begin(), items_.end(), text, LessIgnoringCase);
        index = static_cast<int>(place - items_.begin());
    }
    InsertAt(index, text);
    return index;
}

void TListBox::InsertItem(int index, const QByteArray& text)
{
    InsertAt(std::clamp(index, 0, ItemCount()), text);
}

void TListBox::InsertAt(int index, const QByteArray& text)
{
    items_.insert(items_.begin() + index, text);
    firstIndexOf_.Insert(index, text);
    insertItem(index, new DetailedItem(QString::fromLocal8Bit(text)));
    Changed();
}

void TListBox::Changed()
{
    ++revision_;
    // The first change of a while is shown at once; those after it, until
    // the interval is over, are shown together. Not for a list that is a
    // window of its own: Qt paints no such window again once its updates
    // were off while it had changes waiting.
    if (isWindow())
        return;
    if (repaintTimer_.isActive()) {
        repaintHeld_ = true;
        setUpdatesEnabled(false);
    } else {
        repaintTimer_.start();
    }
}

void TListBox::ShowHeldChanges()
{
    if (!repaintHeld_)
        return;
    repaintHeld_ = false;
    setUpdatesEnabled(true);  // repaints the whole list once
    repaintTimer_.start();
}

int TListBox::FindExact(const QByteArray& text) const
{
    return firstIndexOf_.First(text);
}

void TListBox::DeleteItem(int index)
{
    if (index < 0 || index >= ItemCount())
        return;
    items_.erase(items_.begin() + index);
    firstIndexOf_.Erase(index);
    delete takeItem(index);
    Changed();
}

void TListBox::ClearItems()
{
    items_.clear();
    firstIndexOf_.Clear();
    clear();
    Changed();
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

void TListBox::SetItemLook(int index, int look, const QIcon& mark, bool greyed)
{
    CheckIndex(index);
    QListWidgetItem* const row = item(index);
    const QVariant given = row->data(kLookRole);
    if (given.isValid() && given.toInt() == look)
        return;
    row->setData(kLookRole, look);
    row->setIcon(mark);
    if (greyed)
        row->setForeground(DimmedText(palette()));
    else
        row->setData(Qt::ForegroundRole, QVariant());
}

} // namespace platform
