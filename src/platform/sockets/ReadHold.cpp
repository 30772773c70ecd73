/*
 * Keeps a stack of reads under way, each tallying the stations its chunk reached, and the list of
 * held senders. Each BeginRead must be matched by an EndRead, innermost first.
 */
#include "platform/sockets/ReadHold.h"

#include <algorithm>
#include <utility>

namespace platform {

TReadHold::TReadHold(const TReadHoldRules& rules, std::function<void()> retry) : rules_(rules)
{
    retryTimer_.setSingleShot(true);
    retryTimer_.setInterval(rules.retryMilliseconds);
    QObject::connect(&retryTimer_, &QTimer::timeout, std::move(retry));
}

void TReadHold::BeginRead(THoldableSender* sender)
{
    reads_.push_back({sender, TReadTally()});
}

void TReadHold::EndRead(bool senderOpen)
{
    const TRead read = reads_.back();
    reads_.pop_back();
    if (!senderOpen || !read.tally.HoldsSender() || Holds(read.sender))
        return;
    held_.push_back(read.sender);
    // Only the first hold starts the single-shot timer, so later holds do not push the retry back.
    if (held_.size() == 1)
        retryTimer_.start();
    read.sender->ReadHoldChanged();
}

void TReadHold::Delivered(const THoldableSender* receiver, qint64 queued)
{
    // A chunk handed back to the reading sender itself is not counted, and nothing is tallied
    // outside a read.
    if (!reads_.empty() && reads_.back().sender != receiver)
        reads_.back().tally.Delivered(queued, rules_);
}

void TReadHold::QueueFell(qint64 before, qint64 after)
{
    if (!held_.empty() && LetsSendersResume(before, after, rules_))
        ResumeAll();
}

void TReadHold::ResumeAll()
{
    retryTimer_.stop();
    // held_ is emptied before any callback runs, so each callback sees no sender held.
    for (THoldableSender* sender : std::exchange(held_, {}))
        sender->ReadHoldChanged();
}

void TReadHold::Closed(const THoldableSender* sender)
{
    std::erase(held_, sender);
    ResumeAll();
}

bool TReadHold::Holds(const THoldableSender* sender) const
{
    return std::find(held_.begin(), held_.end(), sender) != held_.end();
}

} // namespace platform
