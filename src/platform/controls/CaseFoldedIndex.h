#pragma once
// The index of the first item of each text, ignoring ASCII letter case, in a
// list that changes one item at a time. A change leaves the answers for the
// items before it as they are; a look-up that needs one after it derives
// them again from there, in one pass over small numbers, not texts. So a
// change then a look-up, as in a storm of disconnects or ">>" over thousands
// of entries, costs no rebuild of the index, and the usual ones (the last
// entry deleted, a station not listed yet) cost no pass at all.

#include <QByteArray>
#include <QHash>
#include <vector>

namespace platform {

class CaseFoldedIndex {
public:
    // The item text now at index; the items from index on moved down one.
    void Insert(int index, const QByteArray& text);
    // The item at index removed; the items after it moved up one.
    void Erase(int index);
    void Clear();
    // The index of the first item equal to text ignoring case, or -1.
    int First(const QByteArray& text) const;

private:
    // Each folded text listed has a number of its own, given to another
    // text once no item has it.
    int Number(const QByteArray& folded);
    void Release(int number);
    // Derives firstIndex_ again for the items from exactBelow_ on.
    void Reindex() const;

    QHash<QByteArray, int> numberOf_;  // folded text to its number
    std::vector<int> numberAt_;        // by index: the number of the item's text
    // By number: the index of its first item, -1 for a free number. Exact
    // where it is below exactBelow_; a look-up that finds one at or above it
    // derives them again.
    mutable std::vector<int> firstIndex_;
    // No item before this index has changed or moved since firstIndex_ was
    // derived, so the first indexes below it are still exact.
    mutable int exactBelow_ = 0;
    std::vector<int> itemCount_;       // by number: the items with that text
    std::vector<QByteArray> folded_;   // by number: its folded text
    std::vector<int> freeNumbers_;
};

// ASCII letters folded to lower case; other bytes unchanged.
QByteArray FoldCase(const QByteArray& text);

} // namespace platform
