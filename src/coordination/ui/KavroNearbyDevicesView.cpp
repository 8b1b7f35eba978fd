/*
 * Builds the panel once, then rewrites its lines through refresh() each time the engine or the
 * coordinator signals a change. refresh() merges the engine's two status lines into one sentence
 * with statusSentence, decides whether the engine's message shows as an error or as a note, and
 * calls rebuildPeers only when the peer list differs from the one last shown. m_shownPeers and
 * m_peersShown act as that cache, and changeEvent clears m_peersShown so a palette change repaints
 * the green rows. The Refresh button goes to refreshClicked, which either reapplies the role or
 * only refreshes discovery.
 */
#include "coordination/ui/KavroNearbyDevicesView.h"

#include "coordination/KavroLinkCoordinator.h"
#include "coordination/KavroLinkEngineFacade.h"
#include "style/KavroAppearance.h"
#include "style/KavroStyles.h"
#include "style/KavroTextStyles.h"

#include <QtCore/QEvent>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QProgressBar>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

namespace kavro {

namespace {

// Joins name with platform, and role with connection state, in each peer row.
constexpr auto kSeparator = " \u00B7 ";
// The engine's status lines while it waits for the system's discovery service.
constexpr auto kWaitingToAdvertise = "Waiting to advertise";
// Compared exactly with the engine's status texts; any other wording falls through to the plain
// joined sentence and is never turned into a note.
constexpr auto kDiscoveryWaiting = "Discovery waiting";

// Used for ready rows; the colour is fixed when the row is made, so it does not follow a scheme
// change by itself.
void setTextColor(QLabel* label, const QColor& color)
{
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
}

// A status line: hidden while it has nothing to say, so an empty text leaves
// no gap in the column.
void setLine(QLabel* label, const QString& text)
{
    label->setText(text);
    label->setHidden(text.isEmpty());
}

} // namespace

// Widgets made here without a parent become children of this widget once their layouts are
// installed under it.
KavroNearbyDevicesView::KavroNearbyDevicesView(KavroLinkCoordinator& link, KavroLinkEngineFacade& engine,
                                               QWidget* parent)
    : QWidget(parent)
    , m_link(link)
    , m_engine(engine)
    , m_refresh(new QPushButton(QStringLiteral("Refresh")))
    , m_verifying(new QWidget)
    , m_progress(new QProgressBar)
    , m_status(kavroNameLabel(QString(), KavroTextStyle::caption, KavroTextTone::secondary))
    , m_peerList(new QWidget)
    , m_peerLayout(new QVBoxLayout(m_peerList))
    , m_empty(kavroLabel(QStringLiteral("No other Kavro Vrel devices discovered yet."), KavroTextStyle::caption,
                         KavroTextTone::secondary))
    , m_error(kavroNameLabel(QString(), KavroTextStyle::caption, KavroTextTone::error))
    , m_note(kavroNameLabel(QString(), KavroTextStyle::caption, KavroTextTone::secondary))
{
    setObjectName(QStringLiteral("nearbyDevices"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(0, 0, 0, 0);
    auto* title = kavroLabel(QStringLiteral("Nearby devices"), KavroTextStyle::headline);
    title->setWordWrap(false);
    header->addWidget(title, 0, Qt::AlignVCenter);
    header->addStretch(1);
    m_refresh->setObjectName(QStringLiteral("nearbyRefresh"));
    m_refresh->setCursor(Qt::PointingHandCursor);
    connect(m_refresh, &QPushButton::clicked, this, &KavroNearbyDevicesView::refreshClicked);
    header->addWidget(m_refresh, 0, Qt::AlignVCenter);
    column->addLayout(header);

    // An indeterminate bar (range 0…0) with its label.
    auto* verifying = new QHBoxLayout(m_verifying);
    verifying->setContentsMargins(0, 0, 0, 0);
    verifying->setSpacing(8);
    const QString verifyingText = QStringLiteral("Verifying this device's account\u2026");
    m_progress->setRange(0, 0);
    m_progress->setTextVisible(false);
    m_progress->setFixedWidth(72);
    m_progress->setMaximumHeight(8);
    // The bar shows no text, so its accessible name carries the label's wording.
    m_progress->setAccessibleName(verifyingText);
    verifying->addWidget(m_progress, 0, Qt::AlignVCenter);
    verifying->addWidget(kavroLabel(verifyingText, KavroTextStyle::caption, KavroTextTone::secondary), 1);
    m_verifying->setObjectName(QStringLiteral("nearbyVerifying"));
    column->addWidget(m_verifying);

    m_status->setObjectName(QStringLiteral("nearbyStatus"));
    column->addWidget(m_status);

    m_peerList->setObjectName(QStringLiteral("nearbyPeers"));
    m_peerLayout->setContentsMargins(0, 0, 0, 0);
    m_peerLayout->setSpacing(10);
    column->addWidget(m_peerList);

    m_empty->setObjectName(QStringLiteral("nearbyEmpty"));
    m_error->setObjectName(QStringLiteral("nearbyError"));
    m_note->setObjectName(QStringLiteral("nearbyNote"));
    column->addWidget(m_empty);
    column->addWidget(m_error);
    column->addWidget(m_note);
    column->addWidget(kavroLabel(QString::fromUtf8(kHelpText), KavroTextStyle::caption, KavroTextTone::secondary));

    // Either signal refreshes everything; the call below fills the panel before any signal
    // arrives.
    connect(&m_engine, &KavroLinkEngineFacade::changed, this, &KavroNearbyDevicesView::refresh);
    connect(&m_link, &KavroLinkCoordinator::changed, this, &KavroNearbyDevicesView::refresh);
    refresh();
}

// With no default case, a value outside the three enumerators falls out of the switch and gets an
// empty name.
QString KavroNearbyDevicesView::roleName(VrelLinkRole role)
{
    switch (role) {
    case VrelLinkRole::vrel: return QStringLiteral("Control");
    case VrelLinkRole::camera: return QStringLiteral("Camera");
    case VrelLinkRole::prompter: return QStringLiteral("Teleprompter");
    }
    return QString();
}

// Example: "Advertising", "Browsing" and camera give "Advertising as Camera; browsing."; both
// empty give an empty string, which setLine hides.
QString KavroNearbyDevicesView::statusSentence(const QString& listener, const QString& discovery,
                                               std::optional<VrelLinkRole> role)
{
    // Only when both lines wait and a role is known; without a role the result is "Waiting to
    // advertise; discovery waiting."
    if (listener == QLatin1String(kWaitingToAdvertise) && discovery == QLatin1String(kDiscoveryWaiting) && role)
        return QStringLiteral("Waiting to show this device to nearby devices as %1.").arg(roleName(*role));
    QString sentence = listener;
    // The role rides on the listener line, so with an empty listener it is dropped.
    if (role && !sentence.isEmpty())
        sentence += QStringLiteral(" as ") + roleName(*role);
    if (!discovery.isEmpty()) {
        QString rest = discovery;
        if (!sentence.isEmpty()) {
            // Safe to index because discovery is not empty here; the first letter is lowered only
            // when it follows the listener part.
            rest[0] = rest[0].toLower();
            sentence += QStringLiteral("; ");
        }
        sentence += rest;
    }
    // An empty sentence stays empty, and one already ending in a full stop gets no second one.
    if (!sentence.isEmpty() && !sentence.endsWith(QLatin1Char('.')))
        sentence += QLatin1Char('.');
    return sentence;
}

void KavroNearbyDevicesView::refresh()
{
    // While the account is being prepared, Refresh is disabled and the verifying row shows.
    const bool preparing = m_engine.preparingAccount();
    m_refresh->setEnabled(!preparing);
    m_verifying->setVisible(preparing);
    const QString listener = m_engine.listenerStatus();
    const QString discovery = m_engine.discoveryStatus();
    // The role is passed only while the engine runs, so a stopped engine's sentence names no role.
    setLine(m_status, statusSentence(listener, discovery,
                                     m_engine.isRunning() ? std::optional(m_engine.runningRole()) : std::nullopt));

    const QList<VrelLinkPeer> peers = m_engine.peers();
    // The coordinator publishes often (every playhead report): the rows are
    // made again only when the list itself changed.
    if (!m_peersShown || peers != m_shownPeers)
        rebuildPeers(peers);
    // Set on every refresh, even when the rows were not rebuilt.
    m_empty->setVisible(peers.isEmpty());

    // Waiting for the system's discovery service is no failure while this
    // device shows the script itself: the engine's message becomes a note.
    const std::optional<QString> message = m_engine.errorMessage();
    const bool waiting =
        listener == QLatin1String(kWaitingToAdvertise) || discovery == QLatin1String(kDiscoveryWaiting);
    // Example: a message, a listener of "Waiting to advertise" and no prompter selected hide the
    // error and show the message as a note; once a prompter is selected the same message is an
    // error.
    const bool note = message && waiting && !m_link.selectedPrompterID();
    setLine(m_error, note ? QString() : message.value_or(QString()));
    setLine(m_note, note ? *message : QString());
}

void KavroNearbyDevicesView::rebuildPeers(const QList<VrelLinkPeer>& peers)
{
    // Cleared first, because the label pointers it holds are deleted with their entry widgets
    // below.
    m_rows.clear();
    // Taking item 0 until none is left empties the layout; deleting each entry widget also deletes
    // its two labels.
    while (QLayoutItem* item = m_peerLayout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    // Read once per rebuild; changeEvent forces a rebuild so the green follows a new scheme.
    const KavroColorScheme scheme = KavroAppearance::shared().colorScheme();
    for (const VrelLinkPeer& peer : peers) {
        auto* entry = new QWidget;
        auto* stack = new QVBoxLayout(entry);
        stack->setContentsMargins(0, 0, 0, 0);
        stack->setSpacing(3);
        PeerRow row;
        row.id = peer.id;
        // Both conditions are needed for a row to count as ready and be drawn green.
        row.ready = peer.isConnected && peer.isAccountVerified;
        row.title = kavroNameLabel(peer.name + QString::fromUtf8(kSeparator) + peer.platform, KavroTextStyle::subheadline);
        row.detail = kavroNameLabel(roleName(peer.role) + QString::fromUtf8(kSeparator) + peer.connectionState,
                                KavroTextStyle::caption, KavroTextTone::secondary);
        if (row.ready)
            setTextColor(row.detail, colors::green(scheme));
        stack->addWidget(row.title);
        stack->addWidget(row.detail);
        m_peerLayout->addWidget(entry);
        m_rows.append(row);
    }
    // Hidden when empty, so the column leaves no spacing gap for it.
    m_peerList->setVisible(!peers.isEmpty());
    m_shownPeers = peers;
    m_peersShown = true;
}

void KavroNearbyDevicesView::refreshClicked()
{
    // The button is already disabled in this state; the check also covers any other caller.
    if (m_engine.preparingAccount())
        return;
    // The busy check is optional: an unset callable counts as not busy.
    const bool cameraBusy = m_link.cameraIsBusy && m_link.cameraIsBusy();
    // The role is reapplied only when nothing records and the camera is idle; otherwise only
    // discovery is refreshed and the current role is left in place.
    if (!m_link.recording() && !cameraBusy)
        m_link.applyRole();
    else
        m_engine.refreshDiscovery();
}

void KavroNearbyDevicesView::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    // The green follows the colour scheme.
    if (event->type() == QEvent::PaletteChange && m_peersShown) {
        m_peersShown = false;
        refresh();
    }
}

} // namespace kavro
