#pragma once
// Keeps a window's placement and a few of its properties per user between
// runs, in an INI file named after the executable under $XDG_CONFIG_HOME.
// Every value is stored as a string.

#include "platform/placement/NormalGeometry.h"

#include <QAbstractNativeEventFilter>
#include <QObject>
#include <QMargins>
#include <QRect>
#include <QString>
#include <functional>
#include <optional>
#include <vector>

class QWidget;
class QSettings;

namespace platform {

class TFormStorage : public QObject, public QAbstractNativeEventFilter {
public:
    // A length in pixels kept besides the placement, e.g.
    // "MessagePanel.Height", stored under its name with "." replaced by "_";
    // a stored one outside 0 to kMaxStoredExtent is ignored.
    struct StoredProp {
        QString name;
        std::function<int()> get;
        std::function<void(int)> set;
    };

    // The store is named after the running executable, without its extension.
    TFormStorage(QWidget* form, QString section);
    ~TFormStorage() override;
    TFormStorage(const TFormStorage&) = delete;
    TFormStorage& operator=(const TFormStorage&) = delete;

    std::vector<StoredProp> StoredProps;

    // Applies what is stored: show state always, position and size when
    // the stored pixels per inch equal the screen's, then the properties.
    // Raises EStorageError when the store cannot be read.
    void RestorePlacement();
    // Raises EStorageError when the store cannot be written.
    void SavePlacement();

    bool SavedSinceRestore() const { return savedSinceRestore_; }
    QString FileName() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

private:
    void ApplyNormalRect(const QRect& stored, const QSize& extra);
    void FitDesignedFrame();
    void NoteNormalGeometry();
    void CheckStatus(QSettings& settings, const char* what) const;
    QMargins Logical(const QMargins& devicePixels) const;
    QMargins ToldFrameMargins() const;
    QSize ToldFrameExtra() const;
    QSize FrameExtra() const;
    QSize ExpectedFrameExtra() const;
    void FitPendingRectToFrame();
    void FollowTiling();

    QWidget* form_;
    QString storeName_;
    QString section_;
    bool savedSinceRestore_ = false;
    // What is stored as the normal rectangle: where the client places its
    // window, the last normal frame seen; elsewhere its size, at the stored
    // position.
    NormalGeometry normal_;
    // The stored outer rectangle, while the window manager has not framed
    // the window yet: its client size is known only once the frame is.
    std::optional<QRect> pendingOuter_;
    // The designed client size, while the designed frame fitted to the
    // screen waits for the frame: the outer size is this with the frame around.
    std::optional<QSize> keptClient_;
    bool maximisedBeforeFit_ = false; // the window was maximised before the pending fit
    bool exposed_ = false;  // on Wayland: the window has been on the screen
    // The frame stored by the run before, for where the compositor draws
    // the frame and tells nothing of it; empty when none was stored.
    QSize storedFrame_{0, 0};
    // The client size the window is mapped with; none once the stored size
    // has been fitted to the frame.
    QSize mappedSize_;
    // A tiling window manager decides the window's size (i3): what it gives
    // is the tile's, not a normal frame, and a size asked of it is refused.
    bool tiled_ = false;
};

} // namespace platform
