#pragma once
// The relay's main window: the Active connect and Working Stations lists,
// the Start and Stop buttons, the message log, and every handler.

#include "platform/controls/Buttons.h"
#include "platform/placement/FormStorage.h"
#include "platform/controls/ListBox.h"
#include "platform/controls/Memo.h"
#include "platform/controls/Panel.h"
#include "platform/sockets/ServerSocket.h"

#include <QByteArray>
#include <QLabel>
#include <QWidget>
#include <memory>

class RelayRoutes;
class StationJournal;
class StationStates;

enum class TCloseAction { caNone, caHide, caFree, caMinimize };

class TfmServer : public QWidget {
    Q_OBJECT
public:
    explicit TfmServer(QWidget* owner = nullptr);
    ~TfmServer() override;

    platform::TPanel* Panel3;
    platform::TPanel* MessagePanel;
    platform::TMemo* MessageMemo;
    platform::TPanel* Panel4;
    platform::TPanel* Panel2;
    QLabel* SrcLabel;
    platform::TListBox* RemoteHostMemo;
    platform::TSpeedButton* IncludeBtn;
    platform::TSpeedButton* IncAllBtn;
    platform::TSpeedButton* ExcludeBtn;
    QLabel* DstLabel;
    platform::TListBox* DstList;
    platform::TPanel* Panel6;
    platform::TPanel* Panel1;
    platform::TBitBtn* StartBtn;
    platform::TBitBtn* StopBtn;
    platform::TServerSocket* ServerSocket1;
    platform::TFormStorage* FormStorage1;

    QByteArray Caption() const;
    void SetCaption(const QByteArray& caption);

    void FormCreate(QObject* Sender);
    void FormCloseQuery(QObject* Sender, bool& CanClose);
    void FormClose(QObject* Sender, TCloseAction& Action);
    void StartBtnClick(QObject* Sender);
    void StopBtnClick(QObject* Sender);
    void IncludeBtnClick(QObject* Sender);
    void IncAllBtnClick(QObject* Sender);
    void ExcludeBtnClick(QObject* Sender);
    void ServerSocket1Listen(platform::TServerSocket* Sender, platform::TCustomWinSocket* Socket);
    void ServerSocket1GetSocket(platform::TServerSocket* Sender, int Socket,
                                platform::TServerClientWinSocket*& ClientSocket);
    void ServerSocket1ClientConnect(platform::TServerSocket* Sender,
                                    platform::TCustomWinSocket* Socket);
    void ServerSocket1Accept(platform::TServerSocket* Sender, platform::TCustomWinSocket* Socket);
    void ServerSocket1ClientWrite(platform::TServerSocket* Sender,
                                  platform::TCustomWinSocket* Socket);
    void ServerSocket1ClientRead(platform::TServerSocket* Sender,
                                 platform::TCustomWinSocket* Socket);
    void ServerSocket1ClientDisconnect(platform::TServerSocket* Sender,
                                       platform::TCustomWinSocket* Socket);
    void ServerSocket1ClientError(platform::TServerSocket* Sender,
                                  platform::TCustomWinSocket* Socket,
                                  platform::TErrorEvent ErrorEvent, int& ErrorCode);

    // A session save: the Working Stations list and the placement are
    // stored and the server keeps running. Returns false when the list could
    // not be saved (the error is reported), so the session's end can be held.
    bool CommitSessionData();
    // The display has gone and the toolkit ends the process: the list is
    // saved as at a close, and the stations' streams are cut with a reset.
    void DisplayLost();

    void setVisible(bool visible) override;

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void TrimMessageMemo();
    void RelayMessage(const QByteArray& Text, const QByteArray& SenderAddress);

    void BuildLayout();
    void ConnectEvents();
    void AddLogLine(const QByteArray& line);
    void IncludeFromActive(bool selectedOnly);
    bool RunCloseQuery();
    void SaveWorkingStations();

    std::unique_ptr<RelayRoutes> relayRoutes_;  // the relay's answers per station address
    std::unique_ptr<StationStates> stationStates_;   // each station's state beside the lists
    std::unique_ptr<StationJournal> stationJournal_; // the events, for the journal (asks the states)
    bool placementRestored_ = false;
    // The list file exists but could not be read at start, and the operator
    // has not changed the list since: the empty list in the window is not
    // the operator's, so a close must not write it over the file.
    bool listFileUnread_ = false;
};

extern TfmServer* fmServer;
