/*
 * Applies the read hold rules to each connection's holder. Update starts or ends a hold from the
 * queue size, Check marks silent holders stalled and frees those past the bound, and NextCheckAt
 * says when Check is due. Only SetHolding adds to or removes from holders_, and it adds each
 * finished hold's time to heldBefore_, which restarts once the queue empties.
 */
#include "platform/ReadHold.h"

#include <algorithm>

namespace platform {

bool TReadHold::Update(THolder& connection, qsizetype queued, qsizetype sent, qint64 now)
{
    if (sent > 0) {
        connection.sent_ = true;
        connection.stalled_ = false;
    }
    // The mark is halved while holding. With markBytes 1000, a connection starts holding above
    // 1000 queued bytes, and once holding it lets go only at 500 or less.
    const qsizetype mark = connection.holding_ ? rules_.markBytes / 2 : rules_.markBytes;
    const bool hold = queued > mark && !connection.stalled_ &&
                      HeldSoFar(connection, now) < rules_.boundMicroseconds;
    const bool changed = SetHolding(connection, hold, now);
    // This runs after SetHolding, so a hold that is ending is first added and then dropped. An
    // empty queue restarts the bound.
    if (queued == 0)
        connection.heldBefore_ = 0;
    return changed;
}

bool TReadHold::Forget(THolder& connection, qint64 now)
{
    const bool changed = SetHolding(connection, false, now);
    connection = THolder();
    return changed;
}

bool TReadHold::Check(qint64 now)
{
    const bool wasHeld = ReadingHeld();
    // Copied: a holder that lets go leaves holders_.
    const std::vector<THolder*> holders = holders_;
    for (THolder* connection : holders) {
        if (now - connection->checkedAt_ >= rules_.stallCheckMicroseconds) {
            if (!connection->sent_)
                connection->stalled_ = true;
            connection->sent_ = false;
            connection->checkedAt_ = now;
        }
        if (connection->stalled_ || HeldSoFar(*connection, now) >= rules_.boundMicroseconds)
            SetHolding(*connection, false, now);
    }
    return wasHeld != ReadingHeld();
}

qint64 TReadHold::NextCheckAt() const
{
    qint64 next = -1;
    for (const THolder* connection : holders_) {
        // Takes the earlier of the end of the stall check and the time the total hold reaches the
        // bound. For example, checkedAt 100, stall 250, holdingSince 100, bound 500 and heldBefore
        // 200 give min(350, 400) = 350.
        const qint64 due = std::min(connection->checkedAt_ + rules_.stallCheckMicroseconds,
                                    connection->holdingSince_ + rules_.boundMicroseconds -
                                        connection->heldBefore_);
        if (next < 0 || due < next)
            next = due;
    }
    return next;
}

bool TReadHold::SetHolding(THolder& connection, bool holding, qint64 now)
{
    if (holding == connection.holding_)
        return false;
    const bool wasHeld = ReadingHeld();
    connection.holding_ = holding;
    if (holding) {
        connection.holdingSince_ = now;
        connection.checkedAt_ = now;
        connection.sent_ = false;
        holders_.push_back(&connection);
    } else {
        connection.heldBefore_ += now - connection.holdingSince_;
        std::erase(holders_, &connection);
    }
    return wasHeld != ReadingHeld();
}

qint64 TReadHold::HeldSoFar(const THolder& connection, qint64 now) const
{
    return connection.heldBefore_ + (connection.holding_ ? now - connection.holdingSince_ : 0);
}

} // namespace platform
