/*
 * Builds the collapsible guide for connecting a phone camera over USB and keeps it in step with
 * the wired link status. The constructor places fixed guide texts, the two hotspot texts, a status
 * label and a settings button inside a disclosure that owns the content widget. refresh reads the
 * link's USB-network flag and status text. It runs once at construction and again on every changed
 * signal, so the hotspot texts and the status follow the link. The settings button is visible only
 * when a settings program was found, and a click hands that program to the opener passed in.
 */
#include "recording/ui/KavroWiredSetupView.h"

#include "recording/KavroWiredLinkStatus.h"
#include "style/KavroDisclosure.h"
#include "style/KavroTextStyles.h"

#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

namespace kavro {

namespace {

// Wraps guide text so long sentences break across lines instead of widening the disclosure. The
// label is parented to `parent`, so it is deleted with the content widget.
QLabel* guideText(const QString& text, QWidget* parent)
{
    auto* label = kavroLabel(text, KavroTextStyle::caption, KavroTextTone::primary, false, parent);
    label->setWordWrap(true);
    return label;
}

} // namespace

// Delegates with the desktop's detected settings program and the default opener, so the second
// constructor is the one place the view is built; tests can pass their own program and opener
// there.
KavroWiredSetupView::KavroWiredSetupView(KavroWiredLinkStatus& wired, QWidget* parent)
    : KavroWiredSetupView(wired, systemNetworkSettings(), openNetworkSettings, parent)
{
}

KavroWiredSetupView::KavroWiredSetupView(KavroWiredLinkStatus& wired, std::optional<NetworkSettingsProgram> settings,
                                         NetworkSettingsOpener opener, QWidget* parent)
    : QWidget(parent)
    , m_wired(wired)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_group = new KavroDisclosure(QStringLiteral("Connect an iPhone with USB"));
    m_group->setObjectName(QStringLiteral("wiredSetup"));
    // The disclosure only reports a request to expand or collapse; wiring that request back to
    // setExpanded makes the header toggle itself.
    connect(m_group, &KavroDisclosure::expansionRequested, m_group, &KavroDisclosure::setExpanded);
    layout->addWidget(m_group);

    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 6, 0, 0);
    column->setSpacing(8);
    column->addWidget(guideText(QStringLiteral("Sign in to the same Kavro Vrel account on your iPhone and set its role "
                                               "to Camera. Connect its USB cable and tap Trust when asked."),
                                content));
    m_hotspot = guideText(QStringLiteral("Turn on Personal Hotspot on the iPhone. In this computer's network settings, "
                                         "check that iPhone USB is connected. Keep Kavro Vrel open on the iPhone."),
                          content);
    column->addWidget(m_hotspot);
    m_hotspotSupport = guideText(QStringLiteral("This USB network requires Personal Hotspot support. A cellular iPad "
                                                "can use the same setup."),
                                 content);
    column->addWidget(m_hotspotSupport);
    column->addWidget(guideText(
        QStringLiteral("Your camera appears in the camera menu after both devices verify the connection."), content));
    // Starts empty; refresh fills it before the constructor returns.
    m_status = kavroNameLabel(QString(), KavroTextStyle::caption, KavroTextTone::secondary, content);
    m_status->setObjectName(QStringLiteral("wiredStatus"));
    column->addWidget(m_status);
    m_settings = new QPushButton(QStringLiteral("Open network settings"), content);
    m_settings->setObjectName(QStringLiteral("wiredNetworkSettings"));
    m_settings->setFlat(true);
    m_settings->setCursor(Qt::PointingHandCursor);
    // Draws the flat button in the palette's link colour, so it reads as a link rather than a push
    // button.
    QPalette palette = m_settings->palette();
    palette.setColor(QPalette::ButtonText, palette.color(QPalette::Link));
    m_settings->setPalette(palette);
    if (settings) {
        // The tooltip shows the command that will run: the program, then its arguments, joined by
        // single spaces.
        m_settings->setToolTip((QStringList {settings->program} + settings->arguments).join(QLatin1Char(' ')));
        // The lambda holds its own copies of the program and the opener, so the click handler does
        // not depend on the constructor's arguments after it returns.
        connect(m_settings, &QPushButton::clicked, this,
                [settings = *settings, opener = std::move(opener)] { opener(settings); });
    } else {
        // Without a known settings program the button stays hidden, but it is still added to the
        // layout and still returned by settingsButton().
        m_settings->hide();
    }
    column->addWidget(m_settings, 0, Qt::AlignLeft);
    m_group->setContent(content);

    connect(&m_wired, &KavroWiredLinkStatus::changed, this, &KavroWiredSetupView::refresh);
    refresh();
}

void KavroWiredSetupView::refresh()
{
    // Both hotspot texts apply only while the link runs over the phone's USB network, so they
    // share one visibility flag.
    const bool hotspot = m_wired.usesUSBNetwork();
    m_hotspot->setVisible(hotspot);
    m_hotspotSupport->setVisible(hotspot);
    m_status->setText(m_wired.status());
}

} // namespace kavro
