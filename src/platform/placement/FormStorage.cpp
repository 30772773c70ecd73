#include "platform/placement/FormStorage.h"

#include "platform/Exceptions.h"
#include "platform/files/Files.h"
#include "platform/placement/PlacementValues.h"
#include "platform/placement/WindowSystem.h"
#include "platform/placement/X11Window.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFileInfo>
#include <QGuiApplication>
#include <QScreen>
#include <QSettings>
#include <QWidget>
#include <QWindow>
#include <optional>

namespace platform {

namespace {

QScreen* ScreenOf(const QWidget* form)
{
    QScreen* screen = form->screen();
    return screen ? screen : QGuiApplication::primaryScreen();
}

QString SizedName(const QString& name, const QScreen* screen)
{
    const QSize size = screen ? screen->geometry().size() : QSize();
    return QString("%1(%2x%3)").arg(name).arg(size.width()).arg(size.height());
}

// The value stored under name, as text: a hand-edited INI value with commas
// and no quotes reads as a list.
QString StoredText(const QSettings& settings, const QString& name)
{
    const QVariant value = settings.value(name);
    return value.typeId() == QMetaType::QStringList ? value.toStringList().join(',')
                                                    : value.toString();
}

} // namespace

TFormStorage::TFormStorage(QWidget* form, QString section)
    : form_(form),
      storeName_(QFileInfo(QString::fromLocal8Bit(ExeName())).completeBaseName()),
      section_(std::move(section))
{
    normal_.Start(form_->frameGeometry());
    form_->installEventFilter(this);
    QCoreApplication::instance()->installNativeEventFilter(this);
}

TFormStorage::~TFormStorage()
{
    QCoreApplication::instance()->removeNativeEventFilter(this);
}

QString TFormStorage::FileName() const
{
    return QSettings(QSettings::IniFormat, QSettings::UserScope, storeName_).fileName();
}

void TFormStorage::CheckStatus(QSettings& settings, const char* what) const
{
    if (settings.status() != QSettings::NoError)
        throw EStorageError(QByteArray("Cannot ") + what + " window placement " +
                            (settings.status() == QSettings::FormatError ? "in " : "at ") +
                            settings.fileName().toLocal8Bit());
}

void TFormStorage::RestorePlacement()
{
    savedSinceRestore_ = false;
    QSettings settings(QSettings::IniFormat, QSettings::UserScope, storeName_);
    CheckStatus(settings, "read");
    settings.beginGroup(section_);
    const QScreen* screen = ScreenOf(form_);
    normal_.Start(form_->frameGeometry());

    const std::optional<int> ppi = ParseStoredInt(StoredText(settings, "PixelsPerInch"));
    storedFrame_ = QSize(0, 0);
    keptClient_.reset();
    std::optional<QRect> normal;
    if (screen && ppi == qRound(screen->logicalDotsPerInch())) {
        storedFrame_ = ParseStoredSize(StoredText(settings, "FrameExtra")).value_or(QSize(0, 0));
        normal = ParseStoredRect(StoredText(settings, SizedName("NormPos", screen)));
        if (!normal)
            normal = ParseStoredRect(StoredText(settings, "NormPos"));
    }
    if (normal)
        ApplyNormalRect(*normal, ExpectedFrameExtra());
    else
        FitDesignedFrame();

    // After the normal rectangle: resizing a window not shown yet clears
    // its maximised state.
    const std::optional<int> showCmd = ParseStoredInt(StoredText(settings, "ShowCmd"));
    if (showCmd == 2 && ClientPlacesWindows())
        form_->setWindowState(form_->windowState() | Qt::WindowMinimized);
    else if (showCmd == 3)
        form_->setWindowState(form_->windowState() | Qt::WindowMaximized);

    for (const StoredProp& prop : StoredProps) {
        const std::optional<int> value =
            ParseStoredLength(StoredText(settings, QString(prop.name).replace('.', '_')));
        if (value)
            prop.set(*value);
    }
}

// X11 counts in the screen's device pixels, Qt's widgets in its logical ones.
QMargins TFormStorage::Logical(const QMargins& devicePixels) const
{
    const QScreen* screen = ScreenOf(form_);
    const qreal ratio = screen ? screen->devicePixelRatio() : 1.0;
    return QMargins(qRound(devicePixels.left() / ratio), qRound(devicePixels.top() / ratio),
                    qRound(devicePixels.right() / ratio), qRound(devicePixels.bottom() / ratio));
}

// The frame round the client area, as the window system tells it. Qt hears
// of a frame with a move or a resize of the window; a window manager that
// frames the window where its client area already is (KWin, keeping the
// frame on the screen) tells it in the window's frame extents alone.
QMargins TFormStorage::ToldFrameMargins() const
{
    const QRect frame = form_->frameGeometry();
    const QRect client = form_->geometry();
    const QMargins told(client.left() - frame.left(), client.top() - frame.top(), frame.right() - client.right(),
                        frame.bottom() - client.bottom());
    return told.isNull() ? Logical(FrameExtents(*form_).value_or(QMargins())) : told;
}

// What the window system says the frame adds to the client area.
QSize TFormStorage::ToldFrameExtra() const
{
    const QMargins told = ToldFrameMargins();
    return QSize(told.left() + told.right(), told.top() + told.bottom());
}

// A compositor that draws the frame itself (KWin, sway) tells the client
// nothing of it: the frame stored with the placement, which a window manager
// told of in an earlier run, stands for it there, so that the size stored
// is the frame's in every session type and a store opens the same in each.
QSize TFormStorage::FrameExtra() const
{
    const QSize told = ToldFrameExtra();
    return told.isNull() && exposed_ ? storedFrame_ : told;
}

// The frame the window will have: the one it has; before it is mapped, the
// one the window manager announces, or where the compositor draws it, the
// one stored. A tiling window manager keeps the size a window is mapped
// with for when it is floated later, and a compositor's first configure
// asks for the size the window has: either must be the client area inside
// the frame already.
QSize TFormStorage::ExpectedFrameExtra() const
{
    const QSize told = FrameExtra();
    if (!told.isNull())
        return told;
    if (!ClientPlacesWindows())
        return storedFrame_;
    const QMargins announced = Logical(AnnouncedFrameExtents().value_or(QMargins()));
    return QSize(announced.left() + announced.right(), announced.top() + announced.bottom());
}

// Before the window is mapped its frame is unknown (a window manager adds it
// at mapping), so the stored outer rectangle is applied in two steps: the
// position now, which Qt gives the frame for a window not created yet, with
// the client size inside the frame expected; and the client size again
// once the frame is known, should it differ. A frame on no screen at all
// (its monitor gone, or the value damaged) is moved to the window's designed
// place first, and fitted there like any other.
// Where the client cannot place its window, the stored position stays what
// it was, to be stored again.
void TFormStorage::ApplyNormalRect(const QRect& stored, const QSize& extra)
{
    const bool placed = ClientPlacesWindows();
    const QRect outer = FitIntoAvailableArea(
        placed && !OnSomeScreen(stored) ? QRect(form_->frameGeometry().topLeft(), stored.size()) : stored);
    normal_.Start(outer);
    if (FrameExtra().isNull())
        pendingOuter_ = outer;
    form_->resize((outer.size() - extra).expandedTo(form_->minimumSize()));
    if (placed)
        form_->move(outer.topLeft());
}

// The designed place suits the designed pixel density: at a larger scale,
// or on a smaller screen, the frame there may reach past the screen's edge.
// Such a frame is fitted as a stored one would be, around the designed
// client area and whatever frame the window manager puts round it.
// The offscreen platform's screen is made up (800 x 600) and nothing is
// seen on it: the designed place is kept there for the next run that shows it.
void TFormStorage::FitDesignedFrame()
{
    if (!ClientPlacesWindows() || QGuiApplication::platformName() == "offscreen")
        return;
    const QSize extra = ExpectedFrameExtra();
    const QRect designed(form_->frameGeometry().topLeft(), form_->size() + extra);
    if (FitIntoAvailableArea(designed) == designed)
        return;
    keptClient_ = form_->size();
    ApplyNormalRect(designed, extra);
}

bool TFormStorage::eventFilter(QObject* watched, QEvent* event)
{
    // On the screen, the window has its frame. A compositor that draws the
    // frame itself tells the client nothing of it: the window has all the
    // frame it will know of. A window manager that frames the window where
    // its client area already is (KWin, keeping the frame on the screen)
    // sends no move or resize to say that it has framed it.
    if (watched == form_->windowHandle() && event->type() == QEvent::Expose && form_->windowHandle()->isExposed()) {
        watched->removeEventFilter(this);
        exposed_ = !ClientPlacesWindows();
        if (pendingOuter_)
            FitPendingRectToFrame();
    }
    if (watched != form_)
        return QObject::eventFilter(watched, event);
    const QEvent::Type type = event->type();
    if (type == QEvent::Show && !exposed_ && form_->windowHandle())
        form_->windowHandle()->installEventFilter(this);
    // At a scale, Qt gives the window manager the base size it has for none
    // (-1) in device pixels (-2 at 150 % and 200 %): fluxbox, which counts a
    // size from the base in steps, then now and then gives the window its
    // largest (65534 px). None is zero; the window is not mapped yet.
    if (type == QEvent::Show && form_->windowHandle())
        form_->windowHandle()->setBaseSize(QSize(0, 0));
    const bool special = form_->windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen);
    if (type == QEvent::WindowStateChange && special) {
        normal_.Maximised();
        maximisedBeforeFit_ = true;
    }
    if (type == QEvent::Show)
        mappedSize_ = form_->size();
    else if (type == QEvent::Resize && event->spontaneous() && !special &&
             !(form_->windowState() & Qt::WindowMinimized))
        FollowTiling();
    // Some platforms know the frame once the native window exists (at its
    // show); under a window manager it shows as a move of the client area,
    // or, for a window started minimised, it is known when it is restored.
    if (pendingOuter_ && (type == QEvent::Show || type == QEvent::Move || type == QEvent::Resize ||
                          type == QEvent::WindowStateChange))
        FitPendingRectToFrame();
    else if (!pendingOuter_ && !tiled_ && (type == QEvent::Move || type == QEvent::Resize) && form_->isVisible() &&
             !special && !(form_->windowState() & Qt::WindowMinimized))
        NoteNormalGeometry();
    return QObject::eventFilter(watched, event);
}

// A window manager that frames the window where its client area already is
// (KWin, keeping the frame on the screen) may set the frame's extents after
// it has mapped the window, with no move or resize that would tell Qt.
bool TFormStorage::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*)
{
    if (pendingOuter_ && eventType == "xcb_generic_event_t" && IsFrameExtentsChange(message, *form_))
        QMetaObject::invokeMethod(this, [this] {
            if (pendingOuter_)
                FitPendingRectToFrame();
        }, Qt::QueuedConnection);
    return false;
}

// A window manager that gives the window a size of its own while mapping
// it tiles it. The stored frame is then not applied: the manager would
// refuse it, and Qt, which does not hear of the refusal, would draw the
// window at that size inside its tile. The normal frame stays the one the
// window had before, until the manager floats it at the size it was mapped
// with.
void TFormStorage::FollowTiling()
{
    const QWindow* handle = form_->windowHandle();
    // At a fractional scale Qt asks the window manager for sizes in steps of
    // two device pixels; one that rounds the size to them gives a logical
    // pixel less, which is not a size of its own.
    const QSize off = form_->size() - mappedSize_;
    const bool sizeOfItsOwn = !mappedSize_.isValid() || qAbs(off.width()) > 1 || qAbs(off.height()) > 1;
    if (!tiled_ && sizeOfItsOwn && mappedSize_.isValid() && ClientPlacesWindows() && handle && !handle->isExposed()) {
        tiled_ = true;
        pendingOuter_.reset();
    } else if (tiled_ && !sizeOfItsOwn) {
        tiled_ = false;
    }
}

void TFormStorage::NoteNormalGeometry()
{
    const QMargins told = ToldFrameMargins();
    QRect outer(form_->geometry().topLeft() - QPoint(told.left(), told.top()), form_->size() + FrameExtra());
    // A position made up by the platform is not stored.
    if (!ClientPlacesWindows())
        outer.moveTopLeft(normal_.Outer().topLeft());
    const QScreen* screen = ScreenOf(form_);
    normal_.Seen(form_->geometry(), outer, screen ? screen->availableGeometry() : outer);
}

void TFormStorage::FitPendingRectToFrame()
{
    // A maximised window keeps its size, and a minimised one is not to be
    // mapped: the stored size applies once it is restored.
    if (form_->windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen | Qt::WindowMinimized))
        return;
    const QSize extra = FrameExtra();
    if (extra.isNull() && !exposed_)
        return;
    // A window manager restoring a maximised window may say so before it
    // gives the frame back (openbox), or give it back in steps, one
    // direction at a time (fluxbox); a size applied in between is undone
    // by the steps that follow. It applies once the frame is no such step.
    const QScreen* screen = ScreenOf(form_);
    if (maximisedBeforeFit_ && screen &&
        NormalGeometry::IsMaximiseStep(form_->frameGeometry().size(), screen->availableGeometry()))
        return;
    const QRect outer = keptClient_ ? FitIntoAvailableArea(QRect(pendingOuter_->topLeft(), *keptClient_ + extra))
                                    : *pendingOuter_;
    pendingOuter_.reset();
    keptClient_.reset();
    const QSize client = (outer.size() - extra).expandedTo(form_->minimumSize());
    // Sizes seen from here on answer this one.
    mappedSize_ = QSize();
    if (ClientPlacesWindows()) {
        // Where the window manager put the frame depends on how it read the
        // position given before mapping; from now on the client's is exact.
        const QMargins frame = ToldFrameMargins();
        const QPoint frameToClient(frame.left(), frame.top());
        form_->setGeometry(QRect(outer.topLeft() + frameToClient, client));
    } else {
        form_->resize(client);
    }
    // The window may have that geometry already: no move or resize then
    // tells of the frame it is in.
    NoteNormalGeometry();
}

void TFormStorage::SavePlacement()
{
    QSettings settings(QSettings::IniFormat, QSettings::UserScope, storeName_);
    settings.beginGroup(section_);
    const QScreen* screen = ScreenOf(form_);
    const Qt::WindowStates state = form_->windowState();
    const int showCmd = state & Qt::WindowMinimized ? 2 : state & Qt::WindowMaximized ? 3 : 1;
    const QString normPos = StoredRectText(normal_.Outer());
    const QString minMaxPos = "-1,-1,-1,-1";

    settings.setValue("FormVersion", "0");
    settings.setValue("Flags", "0");
    settings.setValue("ShowCmd", QString::number(showCmd));
    settings.setValue("PixelsPerInch",
                      QString::number(screen ? qRound(screen->logicalDotsPerInch()) : 96));
    settings.setValue(SizedName("MinMaxPos", screen), minMaxPos);
    settings.setValue("MinMaxPos", minMaxPos);
    settings.setValue(SizedName("NormPos", screen), normPos);
    settings.setValue("NormPos", normPos);
    settings.setValue("Visible", form_->isVisible() ? "1" : "0");
    // Beside the normal rectangle: the frame it was measured with, for a
    // session that cannot measure it.
    const QSize frame = normal_.Frame().isNull() ? storedFrame_ : normal_.Frame();
    if (frame.isNull())
        settings.remove("FrameExtra");
    else
        settings.setValue("FrameExtra", StoredSizeText(frame));
    for (const StoredProp& prop : StoredProps)
        settings.setValue(QString(prop.name).replace('.', '_'), QString::number(prop.get()));
    settings.endGroup();
    settings.sync();
    CheckStatus(settings, "save");
    savedSinceRestore_ = true;
}

} // namespace platform
