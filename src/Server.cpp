/*
 * Builds the relay's window, wires its buttons and socket events to handlers, and forwards each
 * chunk a station sends to the other stations named in both lists. The constructor lays out the
 * controls first and then creates, over them, the route cache, the station states and the journal.
 * It then dispatches FormCreate, which loads the Working Stations file and starts listening.
 * Button clicks and saves run through Application->Dispatch, and a false result from it keeps the
 * window open or holds the session. Closing stops the server, saves the list and the placement,
 * and then FormClose schedules the window's deletion.
 */
#include "Server.h"

#include "GetFileVersion.h"
#include "MessageLog.h"
#include "RelayRoutes.h"
#include "StationJournal.h"
#include "StationStates.h"
#include "platform/application/Application.h"
#include "platform/application/OwedFrame.h"
#include "platform/Exceptions.h"
#include "platform/files/Files.h"

#include <QCloseEvent>
#include <QKeySequence>
#include <exception>
#include <utility>

using namespace platform;

// Set by the constructor and cleared by FormClose or the destructor, so it is null once the window
// is on its way out.
TfmServer* fmServer = nullptr;

namespace {

const int kRelayPort = 7322;
const char* const kClientNamesFile = "ClientNames.dat";

// The list file is found beside the executable, wherever the process was started from.
QByteArray ClientNamesFileName()
{
    return ExtractFilePath(TApplication::ExeName()) + kClientNamesFile;
}

// Leading and trailing bytes below 33 (blanks and control characters) removed.
QByteArray Trim(const QByteArray& text)
{
    qsizetype first = 0;
    qsizetype last = text.size();
    while (first < last && static_cast<unsigned char>(text[first]) < 33)
        ++first;
    while (last > first && static_cast<unsigned char>(text[last - 1]) < 33)
        --last;
    // Text made only of such bytes gives first == last and an empty result, which the connect
    // handler logs with no address.
    return text.mid(first, last - first);
}

QFont DesignFont()
{
    // The nearest sans face to the design's 8-point font: 11-pixel glyphs,
    // 13-pixel text height at 96 dpi.
    QFont font("DejaVu Sans");
    font.setStyleHint(QFont::SansSerif);
    // A pixel size rather than a point size, so the fixed geometry in BuildLayout keeps fitting at
    // any screen dpi.
    font.setPixelSize(11);
    return font;
}

template <class Control>
Control* Place(Control* control, const char* name, int left, int top, int width, int height)
{
    control->setObjectName(name);
    control->setGeometry(left, top, width, height);
    return control;
}

// Names and descriptions for screen readers, where a control's text says
// too little (">" is read as "greater than") or it has none; each list is
// tied to its caption. The speed buttons take no focus, as designed, so
// keys press them from anywhere in the window instead.
void MakeAccessible(TfmServer& form)
{
    struct Description {
        QWidget* control;
        const char* name;
        const char* description;
    };
    // Only controls whose text is missing or says too little get names; the labels and the Start
    // and Stop texts already read well.
    const Description descriptions[] = {
        {form.RemoteHostMemo, "Active connect", "The address of every workstation connected now"},
        {form.DstList, "Working Stations",
         "The addresses that receive relayed messages; kept when the window closes"},
        {form.IncludeBtn, "Add selected", "Add the selected connections to the Working Stations"},
        {form.IncAllBtn, "Add all", "Add every active connection to the Working Stations"},
        {form.ExcludeBtn, "Remove selected", "Remove the selected addresses from the Working Stations"},
        {form.StartBtn, "Start", "Start listening for workstations on port 7322"},
        {form.StopBtn, "Stop", "Stop listening and close every connection"},
        {form.MessageMemo, "Message log", "What the server did, newest first"},
    };
    for (const Description& d : descriptions) {
        d.control->setAccessibleName(d.name);
        d.control->setAccessibleDescription(d.description);
    }
    // Tying each caption to its list lets a screen reader announce the caption with the list.
    form.SrcLabel->setBuddy(form.RemoteHostMemo);
    form.DstLabel->setBuddy(form.DstList);

    const std::pair<TSpeedButton*, QKeySequence> keys[] = {
        {form.IncludeBtn, QKeySequence(Qt::ALT | Qt::Key_Right)},
        {form.IncAllBtn, QKeySequence(Qt::ALT | Qt::SHIFT | Qt::Key_Right)},
        {form.ExcludeBtn, QKeySequence(Qt::ALT | Qt::Key_Left)},
    };
    // Each tooltip reuses the accessible description set just above, so this loop has to run after
    // that one. NativeText writes the key the way the platform shows it.
    for (const auto& [button, key] : keys) {
        button->setShortcut(key);
        button->setToolTip(QString("%1 (%2)").arg(button->accessibleDescription(),
                                                  key.toString(QKeySequence::NativeText)));
    }
}

} // namespace

TfmServer::TfmServer(QWidget* owner)
    : QWidget(owner, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                         Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                         Qt::WindowCloseButtonHint)
{
    fmServer = this;
    BuildLayout();
    // Routes, states and journal keep references to controls and the socket, so they are made
    // after BuildLayout. The journal takes the states, so it comes after them.
    relayRoutes_ = std::make_unique<RelayRoutes>(*DstList, *RemoteHostMemo);
    stationStates_ = std::make_unique<StationStates>(*ServerSocket1, *RemoteHostMemo, *DstList, *SrcLabel);
    stationJournal_ = std::make_unique<StationJournal>(*ServerSocket1, *stationStates_);
    // Events are connected only once the helpers exist, because the handlers call them.
    ConnectEvents();
    // Dispatched, so an exception from loading the list or starting the server goes to the
    // application's handling instead of out of the constructor.
    Application->Dispatch([this] { FormCreate(this); });
}

TfmServer::~TfmServer()
{
    // Saves the placement only if it was restored at the first show and nothing has stored it
    // since. FormStorage1 is deleted right after, so this is its last chance.
    if (!FormStorage1->SavedSinceRestore() && placementRestored_)
        Application->Dispatch([this] { FormStorage1->SavePlacement(); });
    delete FormStorage1;
    // Cleared only if it still points here, since FormClose may already have cleared it.
    if (fmServer == this)
        fmServer = nullptr;
}

void TfmServer::BuildLayout()
{
    setObjectName("fmServer");
    setFont(DesignFont());
    setWindowTitle("TALVEX_Log_Server");
    // The design's starting position and size; the stored placement may replace them when the
    // window is first shown.
    move(565, 188);
    resize(348, 342);

    Panel3 = Place(new TPanel(this), "Panel3", 0, 0, 348, 308);
    MessagePanel = Place(new TPanel(Panel3), "MessagePanel", 1, 217, 346, 90);
    MessageMemo = Place(new TMemo(MessagePanel), "MessageMemo", 1, 1, 344, 88);
    MessageMemo->setFocusPolicy(Qt::ClickFocus);
    MessageMemo->SetText("\r\n");
    Panel4 = Place(new TPanel(Panel3), "Panel4", 1, 1, 346, 216);
    Panel2 = Place(new TPanel(Panel4), "Panel2", 1, 1, 342, 214);

    SrcLabel = Place(new QLabel("Active connect:", Panel2), "SrcLabel", 8, 8, 145, 16);
    RemoteHostMemo = Place(new TListBox(Panel2), "RemoteHostMemo", 5, 24, 144, 185);
    IncludeBtn = Place(new TSpeedButton(Panel2), "IncludeBtn", 160, 32, 24, 24);
    IncAllBtn = Place(new TSpeedButton(Panel2), "IncAllBtn", 160, 64, 24, 24);
    ExcludeBtn = Place(new TSpeedButton(Panel2), "ExcludeBtn", 160, 96, 24, 24);
    DstLabel = Place(new QLabel("Working Stations:", Panel2), "DstLabel", 192, 8, 145, 16);
    DstList = Place(new TListBox(Panel2), "DstList", 192, 24, 144, 185);

    Panel6 = Place(new TPanel(this), "Panel6", 0, 308, 348, 34);
    Panel1 = Place(new TPanel(Panel6), "Panel1", 1, 5, 346, 28);
    StartBtn = Place(new TBitBtn("Start", Panel1), "StartBtn", 10, 4, 33, 22);
    StopBtn = Place(new TBitBtn("Stop", Panel1), "StopBtn", 42, 4, 33, 22);
    // The server starts stopped in the layout; FormCreate's start then swaps which button is
    // enabled.
    StopBtn->SetEnabled(false);

    IncludeBtn->setText(">");
    IncAllBtn->setText(">>");
    ExcludeBtn->setText("<");
    for (QLabel* label : {SrcLabel, DstLabel}) {
        label->setFocusPolicy(Qt::NoFocus);
        label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    }
    for (TListBox* list : {RemoteHostMemo, DstList}) {
        list->Sorted = true;
        // 13-pixel rows match DesignFont's 13-pixel text height.
        list->SetItemHeight(13);
    }

    // The geometry above is only the starting point. From here on, ArrangeAligned recomputes it
    // from these alignments on every resize.
    SetAlign(Panel6, TAlign::alBottom);
    SetAlign(Panel1, TAlign::alBottom);
    SetAlign(Panel3, TAlign::alClient);
    SetAlign(Panel4, TAlign::alTop);
    SetAlign(Panel2, TAlign::alLeft);
    SetAlign(MessagePanel, TAlign::alClient);
    SetAlign(MessageMemo, TAlign::alClient);

    // The speed buttons are left out of the tab chain because they take no focus; their shortcuts
    // reach them instead.
    setTabOrder(RemoteHostMemo, DstList);
    setTabOrder(DstList, StartBtn);
    setTabOrder(StartBtn, StopBtn);
    MakeAccessible(*this);

    // Exceptions raised inside the socket's own callbacks go to the application's exception
    // handler.
    ServerSocket1 = new TServerSocket(this, [](const std::exception& e) { Application->HandleException(e); });
    ServerSocket1->setObjectName("ServerSocket1");

    FormStorage1 = new TFormStorage(this, "TfmServer");
    // The message panel's height is stored with the placement. Restoring it re-arranges Panel3's
    // children at once, without waiting for a resize.
    FormStorage1->StoredProps.push_back({"MessagePanel.Height",
                                         [this] { return MessagePanel->height(); },
                                         [this](int height) {
                                             MessagePanel->resize(MessagePanel->width(), height);
                                             ArrangeAligned(Panel3, Panel3->contentsRect());
                                         }});
}

void TfmServer::ConnectEvents()
{
    // Each click is dispatched, so an exception from a handler is handled by the application. The
    // clicked button is passed as Sender.
    auto onClick = [this](QAbstractButton* button, void (TfmServer::*handler)(QObject*)) {
        connect(button, &QAbstractButton::clicked, this,
                [this, button, handler] { Application->Dispatch([&] { (this->*handler)(button); }); });
    };
    onClick(StartBtn, &TfmServer::StartBtnClick);
    onClick(StopBtn, &TfmServer::StopBtnClick);
    onClick(IncludeBtn, &TfmServer::IncludeBtnClick);
    onClick(IncAllBtn, &TfmServer::IncAllBtnClick);
    onClick(ExcludeBtn, &TfmServer::ExcludeBtnClick);

    using namespace std::placeholders;
    // The socket events call the handlers directly, not through Dispatch.
    ServerSocket1->OnListen = std::bind(&TfmServer::ServerSocket1Listen, this, _1, _2);
    ServerSocket1->OnGetSocket = std::bind(&TfmServer::ServerSocket1GetSocket, this, _1, _2, _3);
    ServerSocket1->OnClientConnect = std::bind(&TfmServer::ServerSocket1ClientConnect, this, _1, _2);
    ServerSocket1->OnAccept = std::bind(&TfmServer::ServerSocket1Accept, this, _1, _2);
    ServerSocket1->OnClientWrite = std::bind(&TfmServer::ServerSocket1ClientWrite, this, _1, _2);
    ServerSocket1->OnClientRead = std::bind(&TfmServer::ServerSocket1ClientRead, this, _1, _2);
    ServerSocket1->OnClientDisconnect =
        std::bind(&TfmServer::ServerSocket1ClientDisconnect, this, _1, _2);
    ServerSocket1->OnClientError =
        std::bind(&TfmServer::ServerSocket1ClientError, this, _1, _2, _3, _4);
}

QByteArray TfmServer::Caption() const
{
    // Local 8-bit on both sides, the same as SetCaption, so a caption round-trips.
    return windowTitle().toLocal8Bit();
}

void TfmServer::SetCaption(const QByteArray& caption)
{
    setWindowTitle(QString::fromLocal8Bit(caption));
}

void TfmServer::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    ArrangeAligned(this, rect());
}

// ---- Start-up and closing ----

void TfmServer::FormCreate(QObject*)
{
    const QByteArray FileName = ClientNamesFileName();
    if (FileExists(FileName)) {
        // If LoadFile throws, the flag stays set and no close will write the empty list over the
        // file.
        listFileUnread_ = true; // until its lines are in the list
        const QList<QByteArray> lines = TextToLines(LoadFile(FileName));
        // Replaces whatever the list held, and only after the whole file has been read.
        DstList->ClearItems();
        for (const QByteArray& line : lines)
            DstList->AddItem(line);
        listFileUnread_ = false;
    }
    // Listening starts without any click. If it throws, the caption below is not set.
    StartBtnClick(nullptr);
    QByteArray Version;
    GetFileVersion(TApplication::ExeName(), Version);
    SetCaption("TALVEX_Log_Server V." + Version);
}

void TfmServer::FormCloseQuery(QObject*, bool&)
{
    // Only a running server is stopped. The journal hears first, while the connections it reports
    // on are still open.
    if (ServerSocket1->Active()) {
        stationJournal_->Stopping();
        ServerSocket1->SetActive(false);
        AddLogLine("Server stopped");
        // The buttons follow the state even if the save below fails and
        // the window stays open.
        StartBtn->SetEnabled(true);
        StopBtn->SetEnabled(false);
    }
    // Runs on every close query. If it throws, the Dispatch in RunCloseQuery returns false and the
    // close is refused.
    SaveWorkingStations();
}

void TfmServer::SaveWorkingStations()
{
    // Writing now would replace a file that could not be read with the empty list shown.
    if (listFileUnread_)
        return;
    QList<QByteArray> entries;
    for (int i = 0; i < DstList->ItemCount(); ++i)
        entries.append(DstList->ItemText(i));
    SaveFile(ClientNamesFileName(), LinesToText(entries));
}

void TfmServer::FormClose(QObject*, TCloseAction& Action)
{
    // caFree together with deleteLater frees the window once control is back in the event loop.
    // fmServer is cleared at once so nothing reaches it in between.
    Action = TCloseAction::caFree;
    deleteLater();
    fmServer = nullptr;
}

void TfmServer::setVisible(bool visible)
{
    // The placement is restored only on the first show, and dispatched so that a failure is
    // reported without stopping the show. placementRestored_ then lets the destructor save it.
    if (visible && !placementRestored_) {
        placementRestored_ = true;
        Application->Dispatch([this] { FormStorage1->RestorePlacement(); });
    }
    QWidget::setVisible(visible);
}

bool TfmServer::RunCloseQuery()
{
    bool CanClose = true;
    // The window stays open when the query throws (Dispatch returns false) or when it sets
    // CanClose to false.
    if (!Application->Dispatch([&] { FormCloseQuery(this, CanClose); }) || !CanClose)
        return false;
    // A placement that cannot be stored is reported but does not hold the close.
    Application->Dispatch([this] { FormStorage1->SavePlacement(); });
    return true;
}

void TfmServer::closeEvent(QCloseEvent* event)
{
    if (!RunCloseQuery()) {
        event->ignore();
        return;
    }
    platform::HideOnceNoFrameIsOwed(*this);
    // caHide is only the starting value; FormClose always sets caFree.
    TCloseAction Action = TCloseAction::caHide;
    Application->Dispatch([&] { FormClose(this, Action); });
    event->accept();
}

bool TfmServer::CommitSessionData()
{
    // Checkpoints come this way too, so the relay goes on; the session's
    // real end closes the window, and that close runs the close query.
    if (!Application->Dispatch([this] { SaveWorkingStations(); }))
        return false;
    // As at a close, a placement that cannot be stored does not hold the session.
    Application->Dispatch([this] { FormStorage1->SavePlacement(); });
    return true;
}

void TfmServer::DisplayLost()
{
    // The list is saved first, while it is still there. A save failure is reported and the abort
    // still happens.
    Application->Dispatch([this] { SaveWorkingStations(); });
    ServerSocket1->Abort();
}

// ---- Message log ----

void TfmServer::AddLogLine(const QByteArray& line)
{
    messagelog::AddLogLine(*MessageMemo, line);
}

void TfmServer::TrimMessageMemo()
{
    messagelog::TrimMessageMemo(*MessageMemo);
}

// ---- Server control ----

void TfmServer::StartBtnClick(QObject*)
{
    // The port is set before activation, since SetActive(true) opens the listener.
    ServerSocket1->SetPort(kRelayPort);
    AddLogLine("Server starting");
    ServerSocket1->SetActive(true);
    StartBtn->SetEnabled(false);
    StopBtn->SetEnabled(true);
}

void TfmServer::StopBtnClick(QObject*)
{
    // The journal summarizes and reports the cut stations before SetActive(false) closes their
    // connections.
    stationJournal_->Stopping();
    ServerSocket1->SetActive(false);
    AddLogLine("Server stopped");
    StartBtn->SetEnabled(true);
    StopBtn->SetEnabled(false);
}

void TfmServer::ServerSocket1Listen(TServerSocket*, TCustomWinSocket*)
{
    AddLogLine("Listening on port " + QByteArray::number(ServerSocket1->Port()));
    stationJournal_->Listening(ServerSocket1->Port());
}

// ---- Connection tracking ----

void TfmServer::ServerSocket1GetSocket(TServerSocket*, int, TServerClientWinSocket*&)
{
    AddLogLine("Get socket");
}

void TfmServer::ServerSocket1ClientConnect(TServerSocket*, TCustomWinSocket* Socket)
{
    // Blank or control bytes around the address are removed. An address that is empty after
    // trimming is logged, but neither listed nor journaled.
    const QByteArray address = Trim(Socket->PeerAddress());
    if (!address.isEmpty()) {
        // Adding to Active connect changes its revision, which empties RelayRoutes' cache on the
        // next relay.
        RemoteHostMemo->InsertItem(0, address);
        AddLogLine(address + " - connected");
        stationJournal_->Connected(address);
    } else {
        AddLogLine(QByteArray("????????? ") + " - connected");
    }
}

void TfmServer::ServerSocket1Accept(TServerSocket*, TCustomWinSocket* Socket)
{
    AddLogLine(Socket->PeerAddress() + " - connection accepted");
}

void TfmServer::ServerSocket1ClientWrite(TServerSocket*, TCustomWinSocket* Socket)
{
    AddLogLine(Socket->PeerAddress() + " - now can write to socket");
}

void TfmServer::ServerSocket1ClientDisconnect(TServerSocket*, TCustomWinSocket* Socket)
{
    AddLogLine(Socket->PeerAddress() + " - disconnected");
    stationJournal_->Disconnected(*Socket);
    // Only the first matching entry is removed, so with two connections from one address the other
    // entry stays listed.
    const int index = RemoteHostMemo->FindExact(Socket->PeerAddress());
    if (index >= 0)
        RemoteHostMemo->DeleteItem(index);
}

void TfmServer::ServerSocket1ClientError(TServerSocket*, TCustomWinSocket* Socket, TErrorEvent ErrorEvent,
                                         int& ErrorCode)
{
    AddLogLine(Socket->PeerAddress() + " - error. Code = " + QByteArray::number(ErrorCode));
    stationJournal_->Failed(*Socket, ErrorEvent, ErrorCode);
}

// ---- Working Stations list ----

void TfmServer::IncludeFromActive(bool selectedOnly)
{
    // The count is taken once. Only DstList changes inside the loop, so RemoteHostMemo's indices
    // stay valid.
    const int count = RemoteHostMemo->ItemCount();
    for (int i = 0; i < count; ++i) {
        if (selectedOnly && !RemoteHostMemo->IsSelected(i))
            continue;
        const QByteArray address = RemoteHostMemo->ItemText(i);
        // Addresses already present are skipped, so pressing Add all twice adds nothing the second
        // time.
        if (DstList->FindExact(address) == -1) {
            DstList->AddItem(address);
            // Any change makes the list the operator's, so a later close may write it.
            listFileUnread_ = false;
        }
    }
}

void TfmServer::IncludeBtnClick(QObject*)
{
    IncludeFromActive(true);
}

void TfmServer::IncAllBtnClick(QObject*)
{
    IncludeFromActive(false);
}

void TfmServer::ExcludeBtnClick(QObject*)
{
    // Walks from the end, so a deletion does not shift the indices still to be visited.
    for (int i = DstList->ItemCount() - 1; i >= 0; --i)
        if (DstList->IsSelected(i)) {
            DstList->DeleteItem(i);
            listFileUnread_ = false;
        }
}

// ---- Relay ----

void TfmServer::ServerSocket1ClientRead(TServerSocket*, TCustomWinSocket* Socket)
{
    const QByteArray SenderAddress = Socket->PeerAddress();
    // Whatever bytes have arrived go on as one chunk; they are not split into messages.
    const QByteArray Text = Socket->ReceivePending();
    stationJournal_->Relayed(Text.size());
    RelayMessage(Text, SenderAddress);
}

void TfmServer::RelayMessage(const QByteArray& Text, const QByteArray& SenderAddress)
{
    // A failing station ends only its own delivery: the walk goes on, the
    // log is cut, and the first failure is reported after that.
    std::exception_ptr firstFailure;
    // The count is taken once, before any send, for the connections as they are now.
    const int count = ServerSocket1->ConnectionCount();
    for (int i = 0; i < count; ++i) {
        TCustomWinSocket* connection = ServerSocket1->ConnectionAt(i);
        try {
            const QByteArray address = connection->PeerAddress();
            // Matching is by address, so every connection from the sender's address is skipped,
            // not just the sender's own.
            if (address == SenderAddress)
                continue;
            // Listed in Working Stations and in Active connect.
            const RelayRoutes::Route route = relayRoutes_->For(address);
            // Stations absent from either list are passed over without a log line.
            if (!route.listed)
                continue;
            connection->SendString(Text);
            AddLogLine(route.deliveryLine);
        } catch (const ESocketError&) {
            // Only the first socket error is kept; later ones are dropped. Any other exception
            // leaves the loop at once and skips the trim.
            if (!firstFailure)
                firstFailure = std::current_exception();
        }
    }
    // Runs whether or not a send failed, so the log is cut after every relay.
    TrimMessageMemo();
    // For example, with three stations where the first send fails, the other two still receive,
    // the log is cut, and then the first error is raised to the caller.
    if (firstFailure)
        std::rethrow_exception(firstFailure);
}
