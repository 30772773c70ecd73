#pragma once
// The real main window on the offscreen platform, with errors recorded
// instead of shown, the placement store in a temp dir, and the
// client-names file beside the test executable cleaned before each test.

#include "Server.h"
#include "platform/application/Application.h"
#include "platform/files/Files.h"

#include <QDir>
#include <QFile>
#include <QPointer>
#include <QTemporaryDir>
#include <QTest>

class WindowFixture {
public:
    WindowFixture()
    {
        qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
        // As the program's entry does: a station that resets is an error, not the end.
        platform::IgnoreWriteSignals();
        application.Title = "TALVEX_Log_Server";
        application.OnException = [this](const std::exception& e) { errors << QByteArray(e.what()); };
    }
    ~WindowFixture() { CloseWindow(); }

    // Before each test: no window, no list file, no placement, no errors.
    void Reset()
    {
        CloseWindow();
        QFile::remove(QString::fromLocal8Bit(ClientNamesPath()));
        QDir(QString::fromLocal8Bit(ClientNamesPath())).removeRecursively();
        QFile::remove(PlacementPath());
        errors.clear();
    }

    TfmServer& OpenWindow()
    {
        form = new TfmServer();
        form->show();
        return *form;
    }

    void CloseWindow()
    {
        delete form.data();
        form = nullptr;
    }

    static QByteArray ClientNamesPath()
    {
        return platform::ExtractFilePath(platform::TApplication::ExeName()) + "ClientNames.dat";
    }
    QString PlacementPath() const { return config.path() + "/" + ExeBaseName() + ".ini"; }
    static QString ExeBaseName()
    {
        return QFileInfo(QString::fromLocal8Bit(platform::TApplication::ExeName())).completeBaseName();
    }

    // The log, top line first, as the operator reads it.
    static QList<QByteArray> Log(TfmServer& window)
    {
        QList<QByteArray> lines = window.MessageMemo->Text().split('\n');
        for (QByteArray& line : lines)
            if (line.endsWith('\r'))
                line.chop(1);
        if (!lines.isEmpty() && lines.back().isEmpty())
            lines.removeLast();
        return lines;
    }

    static QList<QByteArray> Items(const platform::TListBox& list)
    {
        QList<QByteArray> items;
        for (int i = 0; i < list.ItemCount(); ++i)
            items << list.ItemText(i);
        return items;
    }

    QTemporaryDir config;
    platform::TApplication application;
    QList<QByteArray> errors;
    QPointer<TfmServer> form;
};
