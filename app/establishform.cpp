// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/establishform.h"

#include "app/mainform.h"
#include "link/appoptions.h"
#include "link/link.h"
#include "link/linkmode.h"
#include "link/peerdiscovery.h"
#include "platform/errors.h"
#include "desktop/launcherentry.h"
#include "platform/messagebox.h"
#include "desktop/netconfig.h"
#include "transfer/sendform.h"

#include <QAbstractItemView>
#include <QHostInfo>
#include <QMouseEvent>
#include <QScrollBar>

#include <algorithm>

TEstablishForm *EstablishForm = nullptr;

namespace {

// Where an offer's row keeps its address and port beside the text shown; chooseOffer reads them
// back.
enum OfferRole { AddressRole = Qt::UserRole, PortRole };

QLineEdit *readOnlyEdit(QWidget *parent)
{
    auto *edit = new QLineEdit(parent);
    edit->setReadOnly(true);
    edit->setFocusPolicy(Qt::ClickFocus); // no tab stop
    return edit;
}

QLabel *label(QWidget *parent, const QString &caption, const QString &font)
{
    auto *l = new QLabel(caption, parent);
    l->setFont(TForm::designFont(font, 16));
    return l;
}

} // namespace

// Needs MainForm to exist already: the last connection below is made to its ServerSocket1, from
// which announceWhileListening takes its state.
TEstablishForm::TEstablishForm()
    : TForm(tr("建立連線"), {201, 227}, std::nullopt, Sizing::Fixed)
{
    const QString ming = QStringLiteral("新細明體");
    GroupBox1 = new QGroupBox(tr("連線模式"), this);
    RadioButton1 = new QRadioButton(tr("Server"), GroupBox1);
    RadioButton2 = new QRadioButton(tr("Client"), GroupBox1);
    Edit1 = new QLineEdit(this);
    // The one place that holds the peer's address; the link reads it from here.
    connect(Edit1, &QLineEdit::textChanged, this, [](const QString &text) { Link::setPeerAddress(text); });
    Edit2 = new QLineEdit(this);
    Button1 = new QPushButton(tr("連線"), this);
    Label1 = label(this, tr("遠端IP"), ming);
    Label2 = label(this, tr("Port"), QStringLiteral("MS Sans Serif"));
    Label3 = label(this, tr("狀態"), ming);
    Edit3 = readOnlyEdit(this);
    Button2 = new QPushButton(tr("斷線"), this);
    Edit4 = readOnlyEdit(this);
    Label4 = label(this, tr("本機IP"), ming);

    place(GroupBox1, {16, 16, 161, 49});
    // Measured from GroupBox1, the parent of both buttons, not from the window.
    RadioButton1->setGeometry(16, 16, 57, 25);
    RadioButton2->setGeometry(96, 16, 57, 25);
    place(Edit1, {64, 80, 113, 21});
    place(Edit2, {64, 104, 65, 21});
    place(Button1, {136, 104, 41, 25});
    place(Label1, {16, 80, 45, 16});
    place(Label2, {24, 104, 29, 20});
    place(Label3, {24, 128, 32, 16});
    place(Edit3, {64, 128, 65, 21});
    place(Button2, {136, 128, 41, 25});
    place(Edit4, {64, 160, 113, 21});
    place(Label4, {16, 160, 45, 16});

    // The labels name the boxes beside them for a screen reader.
    Label1->setBuddy(Edit1);
    Label2->setBuddy(Edit2);
    Label3->setBuddy(Edit3);
    Label4->setBuddy(Edit4);
    fitTexts({{Edit3, {ConnectionText::waiting(), ConnectionText::connecting(), ConnectionText::connected(),
                       ConnectionText::disconnected()}}});

    // Edit3 and Edit4 are left out, as they take focus by click only.
    setTabOrder(GroupBox1, Edit1);
    setTabOrder(Edit1, Edit2);
    setTabOrder(Edit2, Button1);
    setTabOrder(Button1, Button2);

    bindClick(RadioButton1, [this] { RadioButton1Click(RadioButton1); });
    bindClick(RadioButton2, [this] { RadioButton2Click(RadioButton2); });
    bindClick(Button1, [this] { Button1Click(Button1); });
    // The main form's client handlers call Button2->click(), so a lost or failed connection ends
    // through the same handler as the user's click.
    bindClick(Button2, [this] { Button2Click(Button2); });

    // A drop-down on the address box, filled by what the LAN announces;
    // choosing fills the address and the port, connecting stays the user's.
    m_discovery = new DnsSd::ServiceDiscovery(PeerDiscovery::kServiceType, this);
    m_offers = new QStandardItemModel(this);
    m_completer = new QCompleter(m_offers, this);
    m_completer->setCaseSensitivity(Qt::CaseInsensitive);
    m_completer->setFilterMode(Qt::MatchContains);
    m_completer->setCompletionMode(QCompleter::PopupCompletion);
    m_completer->setWidget(Edit1); // not the box's own completer: that would put the whole entry text in it
    connect(m_completer, qOverload<const QModelIndex &>(&QCompleter::activated), this, &TEstablishForm::chooseOffer);
    // textEdited comes from the user's editing only; setText, as in chooseOffer, doesn't open the
    // list.
    connect(Edit1, &QLineEdit::textEdited, this, &TEstablishForm::showOffers);
    Edit1->installEventFilter(this);
    connect(m_discovery, &DnsSd::ServiceDiscovery::foundChanged, this, &TEstablishForm::updateOffers);
    connect(MainForm->ServerSocket1, &TServerSocket::changed, this, &TEstablishForm::announceWhileListening);
}

// Announced while listening without a peer: one peer per link.
void TEstablishForm::announceWhileListening()
{
    // Runs at every change of the server socket, so the else branch withdraws the announcement
    // once listening stops or a peer is in.
    const TServerSocket *server = MainForm->ServerSocket1;
    if (AppOptions::current().announce && server->Active() && !server->firstOpen())
        m_discovery->announce(PeerDiscovery::announcement(QHostInfo::localHostName(), server->listeningPort(),
                                                          NetConfig::bindAddress()));
    else
        m_discovery->announce(std::nullopt);
}

bool TEstablishForm::eventFilter(QObject *watched, QEvent *event)
{
    // The click is only observed here; it still goes on to the base class.
    if (watched == Edit1 && event->type() == QEvent::MouseButtonPress
        && static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton)
        showOffers({}); // a click shows them all, whatever the box holds
    return TForm::eventFilter(watched, event);
}

// The offers that hold `filter` (all of them for none), in client mode only.
void TEstablishForm::showOffers(const QString &filter)
{
    QAbstractItemView *popup = m_completer->popup();
    // Edit1 is disabled in server mode and from Button1Click until Button2Click, so the list can't
    // change the address of a link in use.
    if (!RadioButton2->isChecked() || !Edit1->isEnabled() || m_offers->rowCount() == 0) {
        popup->hide();
        return;
    }
    // The prefix has to be set before completionCount, which counts the matches for it. An empty
    // one matches every entry.
    m_completer->setCompletionPrefix(filter);
    if (m_completer->completionCount() == 0) {
        popup->hide();
        return;
    }
    // As wide as the entries, which are wider than the box.
    const int entries = popup->sizeHintForColumn(0) + popup->verticalScrollBar()->sizeHint().width() + 2 * popup->frameWidth();
    // The rectangle is relative to Edit1 and the list opens at its lower edge. A box 113 wide with
    // entries needing 200 gives a list 200 wide.
    m_completer->complete(QRect(0, 0, std::max(Edit1->width(), entries), Edit1->height()));
}

void TEstablishForm::updateOffers()
{
    // Rebuilt whole at each change, so rows of copies that have gone disappear; the model owns the
    // items and deletes them here.
    m_offers->clear();
    for (const PeerDiscovery::Offer &offer : PeerDiscovery::offers(m_discovery->found())) {
        auto *item = new QStandardItem(offer.text);
        item->setData(offer.address, AddressRole);
        item->setData(offer.port, PortRole);
        item->setEditable(false);
        m_offers->appendRow(item);
    }
    // An open list is shown anew with the same filter, or hidden if nothing is left; a closed one
    // stays closed when announcements arrive.
    if (m_completer->popup()->isVisible())
        showOffers(m_completer->completionPrefix());
}

void TEstablishForm::chooseOffer(const QModelIndex &index)
{
    // The index comes from the completer's filtered model, which passes the roles through to
    // m_offers. setText fires textChanged, so the link gets the address at once.
    Edit1->setText(index.data(AddressRole).toString());
    Edit2->setText(QString::number(index.data(PortRole).toUInt()));
}

// A server learns its peer's address when the peer connects; ServerSocket1Accept then writes it
// into the disabled box.
void TEstablishForm::RadioButton1Click(QObject *)
{
    Edit1->setEnabled(false);
}

void TEstablishForm::RadioButton2Click(QObject *)
{
    Edit1->setEnabled(true);
}

void TEstablishForm::Button1Click(QObject *)
{
    if (!RadioButton1->isChecked() && !RadioButton2->isChecked()) {
        MessageBox::error("no-link-mode", tr("請先選擇連線模式！"));
        return;
    }
    if (RadioButton1->isChecked()) {
        if (Edit2->text().isEmpty()) {
            MessageBox::error("no-port", tr("請輸入Port！"));
            return;
        }
        MainForm->ServerSocket1->Port = strToInt(Edit2->text());
        MainForm->ServerSocket1->setActive(true);
        Edit3->setText(ConnectionText::waiting());
    } else {
        if (Edit1->text().isEmpty() || Edit2->text().isEmpty()) {
            MessageBox::error("no-address", tr("請輸入IP和Port！"));
            return;
        }
        // Port and address have to be in place before setActive starts the connection;
        // ClientSocket1Connect changes the status once it is made.
        MainForm->ClientSocket1->Port = strToInt(Edit2->text());
        MainForm->ClientSocket1->Address = Edit1->text();
        MainForm->ClientSocket1->setActive(true);
        Edit3->setText(ConnectionText::connecting());
    }
    // Mode, address and port stay fixed while listening, connecting or connected. Button2 stays
    // usable, as it is the way to end each of these; Button2Click undoes the locks.
    RadioButton1->setEnabled(false);
    RadioButton2->setEnabled(false);
    Button1->setEnabled(false);
    Edit1->setEnabled(false);
    Edit2->setEnabled(false);
}

// Safe to run again from inside itself: the client's disconnect handler
// clicks this button while the outer run is closing the connection.
void TEstablishForm::Button2Click(QObject *)
{
    // Both are closed without asking for the mode, so this works for either one and after a failed
    // connection.
    MainForm->ServerSocket1->setActive(false);
    MainForm->ClientSocket1->setActive(false);
    Edit3->setText(ConnectionText::disconnected());
    RadioButton1->setEnabled(true);
    RadioButton2->setEnabled(true);
    Button1->setEnabled(true);
    Edit1->setEnabled(true);
    Edit2->setEnabled(true);
    // From here the main form refuses the windows that need a link.
    LinkMode = lmNone;
    // SendForm is made after this window and destroyed before it, so it can be null here.
    if (SendForm)
        SendForm->linkEnded();
    LauncherEntry::ended(LauncherEntry::Side::Receive); // its progress came over the link
}
