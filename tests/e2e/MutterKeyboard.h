#pragma once
// Keys pressed on a headless mutter as at its keyboard, through its remote
// desktop interface on the session's bus: mutter's own key bindings, such
// as Alt+F7 (move) and Alt+F8 (resize), act on the focused window. The
// remote desktop session lasts as long as this connection.

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QList>
#include <QString>

class MutterKeyboard {
public:
    // X keysyms of the keys the tests press.
    enum Key : quint32 { Return = 0xff0d, Left = 0xff51, Up = 0xff52, Right = 0xff53, Down = 0xff54,
                         F4 = 0xffc1, F7 = 0xffc4, F8 = 0xffc5, Alt = 0xffe9 };

    explicit MutterKeyboard(const QString& busAddress) : bus(QDBusConnection::connectToBus(busAddress, kName))
    {
        const QDBusReply<QDBusObjectPath> created =
            QDBusInterface(kService, "/org/gnome/Mutter/RemoteDesktop", kService, bus).call("CreateSession");
        if (!created.isValid())
            return;
        session = created.value().path();
        started = Session().call("Start").type() == QDBusMessage::ReplyMessage;
    }
    ~MutterKeyboard()
    {
        if (started)
            Session().call("Stop");
        QDBusConnection::disconnectFromBus(kName);
    }
    MutterKeyboard(const MutterKeyboard&) = delete;
    MutterKeyboard& operator=(const MutterKeyboard&) = delete;

    bool Ok() const { return started; }

    // Presses the keys of `chord` in order and lets them go in reverse.
    bool Press(const QList<Key>& chord)
    {
        bool sent = true;
        for (const Key key : chord)
            sent = Send(key, true) && sent;
        for (qsizetype i = chord.size() - 1; i >= 0; --i)
            sent = Send(chord[i], false) && sent;
        return sent;
    }

private:
    inline static const QString kName = "mutter-keyboard";
    inline static const QString kService = "org.gnome.Mutter.RemoteDesktop";

    QDBusInterface Session() const { return QDBusInterface(kService, session, kService + ".Session", bus); }

    bool Send(Key key, bool pressed)
    {
        return Session().call("NotifyKeyboardKeysym", quint32(key), pressed).type() == QDBusMessage::ReplyMessage;
    }

    QDBusConnection bus;
    QString session;
    bool started = false;
};
