#pragma once
// One epoll set for all of a server's connections, woken through a single
// notifier on the event loop. The loop then polls one descriptor, not one
// per connection, and a wake-up costs what is ready, not what is open: with
// thousands of stations connected, accepting one more or relaying one chunk
// no longer walks them all.
//
// Level-triggered, like a notifier: a descriptor stays ready until it is
// read or written. A descriptor watched for nothing is taken out of the set,
// since epoll reports hang-ups and errors even without interest.

#include <QObject>

#include <functional>
#include <span>

class QSocketNotifier;

namespace platform {

class TSocketWatch {
public:
    struct TReady {
        void* owner;   // as given to Watch
        bool readable; // data, end of stream, hang-up or error
        bool writable; // room to send, hang-up or error
    };
    using TOnReady = std::function<void(std::span<const TReady>)>;
    // onReady runs from the event loop with what one wake-up found ready.
    TSocketWatch(QObject* context, TOnReady onReady);
    ~TSocketWatch();
    TSocketWatch(const TSocketWatch&) = delete;
    TSocketWatch& operator=(const TSocketWatch&) = delete;

    struct TInterest {
        bool read = false;
        bool write = false;
        bool operator==(const TInterest&) const = default;
    };
    // Sets what fd is watched for; `was` is what it was watched for until
    // now (nothing for a new descriptor). Take a descriptor out (nothing)
    // before closing it. False, with a warning, when the kernel refused: the
    // descriptor is then watched as before.
    bool Watch(int fd, void* owner, TInterest was, TInterest now);

private:
    void Collect();

    // Ready descriptors taken per wake-up; the rest are still ready at the next.
    static constexpr int kMaxReady = 256;

    int epoll_ = -1;
    QSocketNotifier* notifier_ = nullptr;  // readable while any descriptor is ready
    TOnReady onReady_;
};

} // namespace platform
