// Program entry: the application title, the main window, the message loop.

#include "Server.h"
#include "platform/Application.h"

#include <QApplication>
#include <QPointer>

int main(int argc, char* argv[])
{
    QApplication qtApplication(argc, argv);
    platform::TApplication application;
    application.Title = "TALVEX_Log_Server";

    QPointer<TfmServer> form = new TfmServer();
    application.InstallShutdownSignals([] {
        if (fmServer)
            fmServer->close();
    });
    form->show();
    const int result = qtApplication.exec();
    delete form;
    return result;
}
