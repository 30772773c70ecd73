/*
 * Each folded text gets a small number. numberAt_ lists the numbers by item index, and firstIndex_
 * caches each number's first index. Insert and Erase lower exactBelow_ to the changed index, which
 * marks the cached answers from there on as stale. First calls Reindex only when the answer it
 * reads is stale. Number reuses the numbers that Release frees when a text's last item goes.
 */
#include "platform/controls/CaseFoldedIndex.h"

#include <algorithm>
#include <limits>

namespace platform {

QByteArray FoldCase(const QByteArray& text)
{
    QByteArray folded = text;
    for (char& c : folded)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return folded;
}

void CaseFoldedIndex::Insert(int index, const QByteArray& text)
{
    // Items before index neither change nor move, so their answers stay exact.
    exactBelow_ = std::min(exactBelow_, index);
    const int number = Number(FoldCase(text));
    ++itemCount_[static_cast<size_t>(number)];
    numberAt_.insert(numberAt_.begin() + index, number);
}

void CaseFoldedIndex::Erase(int index)
{
    exactBelow_ = std::min(exactBelow_, index);
    const int number = numberAt_[static_cast<size_t>(index)];
    numberAt_.erase(numberAt_.begin() + index);
    // Example: "Ab" and "ab" share one number, counted twice; it is released only once both are
    // erased.
    if (--itemCount_[static_cast<size_t>(number)] == 0)
        Release(number);
}

void CaseFoldedIndex::Clear()
{
    numberOf_.clear();
    numberAt_.clear();
    firstIndex_.clear();
    itemCount_.clear();
    folded_.clear();
    freeNumbers_.clear();
    exactBelow_ = 0;
}

int CaseFoldedIndex::First(const QByteArray& text) const
{
    // A text without capitals is its own folded form: the usual look-up
    // (an address) makes no copy.
    const bool folded = std::none_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
    const auto found = numberOf_.constFind(folded ? text : FoldCase(text));
    if (found == numberOf_.constEnd())
        return -1;
    // A text newly listed has the maximum int as its first index, so its first look-up always
    // makes a pass.
    if (firstIndex_[static_cast<size_t>(*found)] >= exactBelow_)
        Reindex();
    return firstIndex_[static_cast<size_t>(*found)];
}

void CaseFoldedIndex::Reindex() const
{
    // Backwards, so each text's first item is the last one written. A text
    // whose first item lies before exactBelow_ keeps that index.
    for (int i = static_cast<int>(numberAt_.size()) - 1; i >= exactBelow_; --i) {
        int& first = firstIndex_[static_cast<size_t>(numberAt_[static_cast<size_t>(i)])];
        // Example: numbers [5,5,7,7] with exactBelow_ 1 and 5's first at 0. Going down from index
        // 3, 7 ends at 2, and at index 1 number 5 keeps 0.
        if (first >= exactBelow_)
            first = i;
    }
    // Every answer is exact now, so look-ups make no pass until the next change.
    exactBelow_ = static_cast<int>(numberAt_.size());
}

int CaseFoldedIndex::Number(const QByteArray& folded)
{
    if (const auto found = numberOf_.constFind(folded); found != numberOf_.constEnd())
        return *found;
    if (freeNumbers_.empty()) {
        // A new number takes the next slot, keeping the by-number vectors the same length.
        freeNumbers_.push_back(static_cast<int>(folded_.size()));
        folded_.emplace_back();
        itemCount_.push_back(0);
        firstIndex_.push_back(-1);
    }
    const int number = freeNumbers_.back();
    freeNumbers_.pop_back();
    folded_[static_cast<size_t>(number)] = folded;
    // Not known until the next pass, which reaches its item: above exactBelow_.
    firstIndex_[static_cast<size_t>(number)] = std::numeric_limits<int>::max();
    numberOf_.insert(folded, number);
    return number;
}

void CaseFoldedIndex::Release(int number)
{
    numberOf_.remove(folded_[static_cast<size_t>(number)]);
    folded_[static_cast<size_t>(number)].clear();
    firstIndex_[static_cast<size_t>(number)] = -1;
    freeNumbers_.push_back(number);
}

} // namespace platform
