/*
 * Builds the account screen as two pages stacked in one scrolling canvas, a signed-out sign-in
 * card and a signed-in settings form, and keeps both in step with a KavroAccountModel that the
 * view creates and owns. The constructor gives the model two callbacks. The first routes the
 * account's browser sign-in through the web authentication step with one cancellation token. The
 * second empties the sign-in gate and cancels the browser. Buttons call the model's slots or run
 * its coroutines detached. Each model change signal calls refresh, which sets visibility, enabled
 * states, texts, the device rows and the deletion dialog from model state alone.
 */
#include "account/ui/KavroAccountView.h"

#include "account/VrelV2Account.h"
#include "platform/KavroWebAuthentication.h"
#include "projects/ProjectStore.h"
#include "style/KavroAlert.h"
#include "style/KavroAppearance.h"
#include "style/KavroCanvasBackground.h"
#include "style/KavroReadableWidth.h"
#include "style/KavroStyles.h"
#include "style/KavroSymbols.h"
#include "style/KavroTextStyles.h"

#include <QtGui/QDesktopServices>
#include <QtGui/QHideEvent>
#include <QtGui/QShowEvent>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QFormLayout>
#include <QtWidgets/QGroupBox>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QProgressBar>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QVBoxLayout>

namespace kavro {

namespace {

// Order of the role picker's items. Each item's data is the role's int value, so refresh finds the
// selection with findData rather than by position.
constexpr KavroDeviceRole kRoles[] = {KavroDeviceRole::control, KavroDeviceRole::teleprompter,
                                      KavroDeviceRole::camera};

// Maps each role to a symbol name for kavroSymbol; the trailing empty return covers a value
// outside the three cases and gives no symbol name.
QString roleSymbol(KavroDeviceRole role)
{
    switch (role) {
    case KavroDeviceRole::control:
        return QStringLiteral("slider.horizontal.3");
    case KavroDeviceRole::teleprompter:
        return QStringLiteral("text.viewfinder");
    case KavroDeviceRole::camera:
        return QStringLiteral("camera");
    }
    return {};
}

void runDetached(QCoro::Task<void> task)
{
    // The task runs on by itself; the model reports its own failures.
    Q_UNUSED(task);
}

// Group box with a vertical layout at 10 points spacing. Callers cast layout() back to
// QVBoxLayout, which is sound only because this helper installs that type. An empty title gives a
// box with no heading.
QGroupBox* section(const QString& title)
{
    auto* box = new QGroupBox(title);
    auto* layout = new QVBoxLayout(box);
    layout->setSpacing(10);
    return box;
}

// Range 0 to 0 puts the progress bar into Qt's busy animation instead of a percentage. The bar is
// capped at 120 wide and the label takes the rest of the row through its stretch of 1.
QWidget* busyRow(const QString& text)
{
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* bar = new QProgressBar;
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setMaximumWidth(120);
    layout->addWidget(bar);
    layout->addWidget(kavroLabel(text, KavroTextStyle::body), 1);
    return row;
}

// The link to the privacy policy, drawn as a link.
QPushButton* privacyLink()
{
    // restyleButtons finds every link by the object name "privacyPolicy", which covers the one on
    // the signed-out card and the one in the Privacy section; a link under another name would keep
    // its old sheet when contrast changes.
    auto* link = new QPushButton(QStringLiteral("Privacy Policy"));
    link->setObjectName(QStringLiteral("privacyPolicy"));
    link->setFlat(true);
    link->setCursor(Qt::PointingHandCursor);
    return link;
}

// Sheets of the two buttons drawn without a native frame: a focus ring for
// the keyboard, and a visible border while the appearance asks for increased
// contrast.
QString privacyLinkSheet(bool increasedContrast)
{
    // %1 is the border colour: window-text under increased contrast, transparent otherwise. The
    // 2px border is in the sheet either way, so switching contrast changes only its colour and not
    // the button's size.
    return QStringLiteral("QPushButton { border: 2px solid %1; border-radius: 4px; text-align: left; padding: 1px 4px;"
                          " color: palette(link); }"
                          "QPushButton:focus { border-color: palette(highlight); }")
        .arg(increasedContrast ? QStringLiteral("palette(window-text)") : QStringLiteral("transparent"));
}

QString signInSheet(bool increasedContrast)
{
    // Same pattern as the privacy link: a black border under increased contrast, transparent
    // otherwise. Focus widens it to 3px in the highlight colour.
    return QStringLiteral("QPushButton { background: white; color: black; border: 2px solid %1; "
                          "border-radius: 6px; padding: 0 16px; }"
                          "QPushButton:focus { border: 3px solid palette(highlight); }"
                          "QPushButton:disabled { color: rgba(0, 0, 0, 0.4); }"
                          "QPushButton:pressed { background: #e6e6e6; }")
        .arg(increasedContrast ? QStringLiteral("black") : QStringLiteral("transparent"));
}

// The Sign in with Apple button: black on white, 52 points high, at most 340 wide.
QPushButton* signInButton()
{
    auto* button = new QPushButton(QStringLiteral("Sign in with Apple"));
    button->setObjectName(QStringLiteral("signIn"));
    button->setIcon(kavroSymbol(QStringLiteral("apple.logo"), Qt::black));
    button->setIconSize(QSize(20, 20));
    button->setFixedHeight(52);
    button->setMaximumWidth(340);
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    button->setCursor(Qt::PointingHandCursor);
    QFont font = button->font();
    // 18 scaled by 0.75 gives 13.5 points.
    font.setPointSizeF(18 * 0.75);
    font.setWeight(QFont::Medium);
    button->setFont(font);
    return button;
}

} // namespace

// An empty Opener falls back to QDesktopServices::openUrl, so m_opener can always be called in
// openPrivacyPolicy. The model must exist before buildSignedOut and buildSignedIn run, because
// both connect widgets to m_model.get().
KavroAccountView::KavroAccountView(ProjectStore& projects, VrelV2Account& account, KavroAccountLink& link,
                                   QWidget* nearbyPanel, KavroWebAuthentication& browser, Opener opener,
                                   QWidget* parent)
    : KavroPage(parent)
    , m_opener(opener ? std::move(opener) : Opener([](const QUrl& url) { return QDesktopServices::openUrl(url); }))
{
    setObjectName(QStringLiteral("accountView"));
    // Raw pointers are captured by value in the model's callbacks, so the account and browser
    // objects must outlive the model; the destructor resets it explicitly.
    KavroWebAuthentication* web = &browser;
    VrelV2Account* client = &account;
    m_model = std::make_unique<KavroAccountModel>(
        projects, account, link,
        [client, web](QString deviceName, CancellationToken cancellation) {
            // The authenticate function passed to the account forwards each URL and deadline to
            // the browser step with the same cancellation token, so cancelling the attempt also
            // ends the browser wait.
            return client->signInWithBrowser(
                std::move(deviceName),
                [web, cancellation](QUrl url, double deadline) { return web->authenticate(url, deadline, cancellation); },
                cancellation);
        },
        [client, web] {
            // The cancel callback empties the account's browser sign-in gate first, then cancels
            // the browser step.
            client->emptyBrowserSignInGate();
            web->cancel();
        });

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    // No Tab stop of its own: Tab goes from control to control, and the
    // scroll area brings the focused one into view.
    scroll->setFocusPolicy(Qt::NoFocus);
    // A resizable widget lets the canvas follow the viewport's width, so only vertical scrolling
    // arises.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* canvas = new KavroCanvasBackground;
    scroll->setWidget(canvas);
    outer->addWidget(scroll);
    auto* canvasLayout = new QVBoxLayout(canvas);
    canvasLayout->setContentsMargins(0, 0, 0, 0);

    // buildSignedOut sets m_signIn, which restyleButtons uses below.
    m_signedOut = buildSignedOut();
    m_signedIn = buildSignedIn(nearbyPanel);
    // One page shows at a time. Not a stacked widget: that is as tall as its
    // tallest page, and the long signed-in form would give the short sign-in
    // card a scroll bar.
    canvasLayout->addWidget(m_signedOut);
    canvasLayout->addWidget(m_signedIn);

    // Any model change redraws the whole screen through refresh. No part is updated on its own.
    connect(m_model.get(), &KavroAccountModel::changed, this, &KavroAccountView::refresh);
    connect(&KavroAppearance::shared(), &KavroAppearance::changed, this, &KavroAccountView::restyleButtons);
    // Both run once here so the screen matches the model before the first change signal arrives.
    restyleButtons();
    refresh();
}

void KavroAccountView::restyleButtons()
{
    const bool increased = KavroAppearance::shared().increasedContrast();
    m_signIn->setStyleSheet(signInSheet(increased));
    // findChildren searches recursively, so it reaches the privacy links nested in the card and in
    // the form.
    for (QPushButton* link : findChildren<QPushButton*>(QStringLiteral("privacyPolicy")))
        link->setStyleSheet(privacyLinkSheet(increased));
}

KavroAccountView::~KavroAccountView()
{
    // The dialog is parented to window(), not to this view, so it would not go away with the
    // view's children; m_dialog is null when none is open, and deleting null does nothing.
    delete m_dialog.data();
    // The model ends its sign-in attempt (the browser step included).
    m_model.reset();
}

// Column order: title, deletion notice, explanation, sign-in button, the connecting block (busy
// row, caption, Cancel), the failure block (message, Try again), a caption and the privacy link.
// refresh decides which of the notice, connecting and failure parts show.
QWidget* KavroAccountView::buildSignedOut()
{
    auto* card = new QWidget;
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(28, 28, 28, 28);
    column->setSpacing(20);
    column->addWidget(kavroLabel(QStringLiteral("Your devices, one account"), KavroTextStyle::largeTitle,
                                 KavroTextTone::primary, true));
    // Left empty here; refresh fills it with the account's deletion notice or hides it.
    m_notice = kavroLabel(QString(), KavroTextStyle::body, KavroTextTone::secondary);
    m_notice->setObjectName(QStringLiteral("deletionNotice"));
    column->addWidget(m_notice);
    column->addWidget(kavroLabel(QStringLiteral("Sign in with the same Apple account on this computer, your iPad and "
                                                "your iPhone to share saved scripts and connect your control, camera "
                                                "and teleprompter devices."),
                                 KavroTextStyle::body, KavroTextTone::secondary));
    m_signIn = signInButton();
    column->addWidget(m_signIn);

    m_connecting = new QWidget;
    m_connecting->setObjectName(QStringLiteral("connecting"));
    auto* connecting = new QVBoxLayout(m_connecting);
    connecting->setContentsMargins(0, 0, 0, 0);
    connecting->setSpacing(20);
    connecting->addWidget(busyRow(QStringLiteral("Connecting…")));
    connecting->addWidget(kavroLabel(QStringLiteral("Complete Apple sign-in in your browser, then return to Kavro Vrel."),
                                     KavroTextStyle::caption, KavroTextTone::secondary));
    auto* cancel = new QPushButton(QStringLiteral("Cancel"));
    cancel->setObjectName(QStringLiteral("cancelSignIn"));
    m_cancel = cancel;
    connecting->addWidget(cancel, 0, Qt::AlignLeft);
    column->addWidget(m_connecting);

    m_failure = new QWidget;
    auto* failure = new QVBoxLayout(m_failure);
    failure->setContentsMargins(0, 0, 0, 0);
    failure->setSpacing(20);
    m_failureText = kavroLabel(QString(), KavroTextStyle::body, KavroTextTone::error);
    m_failureText->setObjectName(QStringLiteral("signInMessage"));
    failure->addWidget(m_failureText);
    auto* retry = new QPushButton(QStringLiteral("Try again"));
    retry->setObjectName(QStringLiteral("tryAgain"));
    m_retry = retry;
    failure->addWidget(retry, 0, Qt::AlignLeft);
    column->addWidget(m_failure);

    column->addWidget(kavroLabel(QStringLiteral("Projects and footage stay on the control device. Finished camera "
                                                "originals transfer directly between your devices."),
                                 KavroTextStyle::caption, KavroTextTone::secondary));
    QPushButton* privacy = privacyLink();
    column->addWidget(privacy, 0, Qt::AlignLeft);
    column->addStretch(1);

    // Sign in and Try again both start a new attempt through the same slot; Cancel ends the
    // running one.
    connect(m_signIn, &QPushButton::clicked, m_model.get(), &KavroAccountModel::startSignIn);
    connect(retry, &QPushButton::clicked, m_model.get(), &KavroAccountModel::startSignIn);
    connect(cancel, &QPushButton::clicked, m_model.get(), &KavroAccountModel::cancelSignIn);
    connect(privacy, &QPushButton::clicked, this, &KavroAccountView::openPrivacyPolicy);

    // At most 600 points wide, at the leading edge.
    auto* wrapper = new QWidget;
    auto* row = new QHBoxLayout(wrapper);
    row->setContentsMargins(0, 0, 0, 0);
    // The card grows to at most 600; past that the trailing stretch takes the spare width. The
    // AlignTop keeps it from growing vertically.
    card->setMaximumWidth(600);
    row->addWidget(card, 1, Qt::AlignTop);
    row->addStretch(0);
    return wrapper;
}

// Form order: this device, nearby devices (only with a panel), account devices, sign-out and
// deletion, privacy, then the message section. All values are empty until refresh fills them.
QWidget* KavroAccountView::buildSignedIn(QWidget* nearbyPanel)
{
    auto* form = new QWidget;
    auto* column = new QVBoxLayout(form);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(20);

    // This device.
    QGroupBox* device = section(QStringLiteral("This device"));
    // The cast is sound because section() installs a QVBoxLayout.
    auto* deviceLayout = static_cast<QVBoxLayout*>(device->layout());
    auto* rows = new QFormLayout;
    rows->setLabelAlignment(Qt::AlignLeft);
    m_role = new QComboBox;
    m_role->setObjectName(QStringLiteral("role"));
    // Role symbols are tinted once, with the button text colour the palette has at build time.
    const QColor symbolColor = palette().color(QPalette::ButtonText);
    for (KavroDeviceRole role : kRoles)
        m_role->addItem(kavroSymbol(roleSymbol(role), symbolColor), rawValue(role), QVariant::fromValue(int(role)));
    rows->addRow(kavroLabel(QStringLiteral("Role"), KavroTextStyle::body), m_role);
    deviceLayout->addLayout(rows);
    deviceLayout->addWidget(kavroLabel(QStringLiteral("Control runs projects. Teleprompter displays your script. "
                                                      "Camera records an original for another device on your account."),
                                       KavroTextStyle::caption, KavroTextTone::secondary));
    auto* names = new QFormLayout;
    m_deviceName = kavroLabel(QString(), KavroTextStyle::body);
    m_deviceName->setObjectName(QStringLiteral("deviceName"));
    m_platform = kavroLabel(QString(), KavroTextStyle::body);
    m_platform->setObjectName(QStringLiteral("platform"));
    m_accountCodeTitle = kavroLabel(QStringLiteral("Account code"), KavroTextStyle::body);
    m_accountCode = kavroLabel(QString(), KavroTextStyle::body);
    m_accountCode->setObjectName(QStringLiteral("accountCode"));
    m_deviceCodeTitle = kavroLabel(QStringLiteral("Device code"), KavroTextStyle::body);
    m_deviceCode = kavroLabel(QString(), KavroTextStyle::body);
    m_deviceCode->setObjectName(QStringLiteral("deviceCode"));
    // Values are selectable by mouse so the codes and names can be copied.
    for (QLabel* value : {m_deviceName, m_platform, m_accountCode, m_deviceCode})
        value->setTextInteractionFlags(Qt::TextSelectableByMouse);
    names->addRow(kavroLabel(QStringLiteral("Device name"), KavroTextStyle::body), m_deviceName);
    names->addRow(kavroLabel(QStringLiteral("Platform"), KavroTextStyle::body), m_platform);
    // The title labels are kept as members so refresh can hide each code row, title and value
    // together.
    names->addRow(m_accountCodeTitle, m_accountCode);
    names->addRow(m_deviceCodeTitle, m_deviceCode);
    deviceLayout->addLayout(names);
    deviceLayout->addWidget(kavroLabel(QStringLiteral("Keep Kavro Vrel open on helper devices. Nearby devices connect "
                                                      "securely over the local network."),
                                       KavroTextStyle::caption, KavroTextTone::secondary));
    m_linkError = kavroLabel(QString(), KavroTextStyle::caption, KavroTextTone::error);
    m_linkError->setObjectName(QStringLiteral("linkError"));
    deviceLayout->addWidget(m_linkError);
    column->addWidget(device);

    // Nearby devices.
    if (nearbyPanel) {
        QGroupBox* nearby = section(QString());
        nearby->setObjectName(QStringLiteral("nearbyDevices"));
        nearby->layout()->addWidget(nearbyPanel);
        column->addWidget(nearby);
    }

    // Account devices.
    QGroupBox* devices = section(QStringLiteral("Account devices"));
    auto* devicesLayout = static_cast<QVBoxLayout*>(devices->layout());
    auto* rowList = new QWidget;
    // Empty here; refreshDevices fills and replaces its rows.
    m_deviceRows = new QVBoxLayout(rowList);
    m_deviceRows->setContentsMargins(0, 0, 0, 0);
    m_deviceRows->setSpacing(8);
    devicesLayout->addWidget(rowList);
    m_noDevices = kavroLabel(QStringLiteral("Your registered devices appear here after they sign in."),
                             KavroTextStyle::body, KavroTextTone::secondary);
    m_noDevices->setObjectName(QStringLiteral("noDevices"));
    devicesLayout->addWidget(m_noDevices);
    devicesLayout->addWidget(kavroLabel(QStringLiteral("This list shows cloud registrations, including earlier "
                                                       "sign-ins. The nearby list shows devices currently available to "
                                                       "connect."),
                                        KavroTextStyle::caption, KavroTextTone::secondary));
    m_refresh = new QPushButton(QStringLiteral("Refresh account devices"));
    m_refresh->setObjectName(QStringLiteral("refreshDevices"));
    devicesLayout->addWidget(m_refresh, 0, Qt::AlignLeft);
    column->addWidget(devices);

    // Sign-out and deletion.
    QGroupBox* leave = section(QString());
    auto* leaveLayout = static_cast<QVBoxLayout*>(leave->layout());
    // The red is taken once from the colour scheme current at build time; restyleButtons does not
    // touch these two buttons.
    const QString destructive =
        QStringLiteral("QPushButton { color: %1; }").arg(colors::red(KavroAppearance::shared().colorScheme()).name());
    m_signOut = new QPushButton(QStringLiteral("Sign out"));
    m_signOut->setObjectName(QStringLiteral("signOut"));
    m_signOut->setStyleSheet(destructive);
    m_delete = new QPushButton(QStringLiteral("Delete Kavro Vrel account"));
    m_delete->setObjectName(QStringLiteral("deleteAccount"));
    m_delete->setStyleSheet(destructive);
    m_keepVideos = new QCheckBox(QStringLiteral("Keep video files on this device"));
    m_keepVideos->setObjectName(QStringLiteral("keepVideoFiles"));
    leaveLayout->addWidget(m_signOut, 0, Qt::AlignLeft);
    leaveLayout->addWidget(m_delete, 0, Qt::AlignLeft);
    leaveLayout->addWidget(m_keepVideos);
    leaveLayout->addWidget(kavroLabel(
        QStringLiteral("Deletion removes your Kavro Vrel cloud scripts, settings and registered devices, plus this "
                       "device's project, script and review metadata. Finish or recover recording and imports first. "
                       "Videos already exported to Photos or Files stay there."),
        KavroTextStyle::caption, KavroTextTone::secondary));
    // Shown by refresh only while the account reports it is deleting.
    m_deleting = busyRow(QStringLiteral("Deleting account…"));
    m_deleting->setObjectName(QStringLiteral("deletingAccount"));
    leaveLayout->addWidget(m_deleting);
    column->addWidget(leave);

    QGroupBox* privacy = section(QStringLiteral("Privacy"));
    QPushButton* privacyButton = privacyLink();
    privacy->layout()->addWidget(privacyButton);
    column->addWidget(privacy);

    // Shown only while the model holds a message.
    m_messageSection = section(QString());
    m_message = kavroLabel(QString(), KavroTextStyle::body, KavroTextTone::error);
    m_message->setObjectName(QStringLiteral("accountMessage"));
    m_messageSection->layout()->addWidget(m_message);
    column->addWidget(m_messageSection);
    column->addStretch(1);

    // activated fires only on a user's choice, never on refresh's setCurrentIndex. The refresh
    // after setRole puts the picker back on whatever role the link reports.
    connect(m_role, &QComboBox::activated, this, [this](int index) {
        m_model->setRole(static_cast<KavroDeviceRole>(m_role->itemData(index).toInt()));
        refresh();
    });
    // The coroutine's task is handed to runDetached; the outcome reaches the screen through the
    // model's changed signal.
    connect(m_refresh, &QPushButton::clicked, this, [this] { runDetached(m_model->refreshDevices()); });
    connect(m_signOut, &QPushButton::clicked, this, [this] { runDetached(m_model->signOut()); });
    connect(m_delete, &QPushButton::clicked, m_model.get(), &KavroAccountModel::requestDeletion);
    connect(m_keepVideos, &QCheckBox::toggled, m_model.get(), &KavroAccountModel::setKeepVideoFiles);
    connect(privacyButton, &QPushButton::clicked, this, &KavroAccountView::openPrivacyPolicy);
    // The form is wrapped to a readable width of 720.
    return readableWidth(form, 720);
}

bool KavroAccountView::showingSignIn() const
{
    // isHidden reflects refresh's own setVisible even while the whole view is off screen, where
    // isVisible would be false for both pages.
    return !m_signedOut->isHidden();
}

void KavroAccountView::showEvent(QShowEvent* event)
{
    KavroPage::showEvent(event);
    // Spontaneous show events come from the window system (a window brought back, for example).
    // Only shows the application itself makes reload the model.
    if (!event->spontaneous())
        m_model->reloadForAccount();
}

void KavroAccountView::hideEvent(QHideEvent* event)
{
    KavroPage::hideEvent(event);
    // Spontaneous hides, such as minimising the window, do not count as leaving the page.
    if (!event->spontaneous())
        m_model->disappeared();
}

void KavroAccountView::openPrivacyPolicy()
{
    // With no privacy policy address, the click does nothing.
    if (const std::optional<QUrl> url = KavroAccountModel::privacyPolicyURL())
        m_opener(*url);
}

// Updates both pages on every call, whichever one is showing, so switching between them needs no
// further work.
void KavroAccountView::refresh()
{
    const KavroAccountModel& model = *m_model;
    const bool signedIn = model.signedIn();
    m_signedIn->setVisible(signedIn);
    m_signedOut->setVisible(!signedIn);

    // Signed out.
    const std::optional<QString>& notice = model.account().deletionNotice();
    // No notice gives empty text and a hidden label.
    m_notice->setText(notice.value_or(QString()));
    m_notice->setVisible(notice.has_value());
    // The attempt's buttons take turns: sign in, then Cancel while it runs,
    // then Try again or sign in. Whichever had the keyboard focus hands it to
    // the one that follows, instead of Qt passing it on to the next control
    // (the privacy link) when it is disabled or hidden.
    QPushButton* focused = nullptr;
    // Records which attempt button holds focus before their states change below.
    for (QPushButton* button : {m_signIn, m_cancel, m_retry}) {
        if (button->hasFocus())
            focused = button;
    }
    m_signIn->setEnabled(model.canSignIn());
    // The connecting block shows only while the model is working and the user is signed out.
    m_connecting->setVisible(model.working() && !signedIn);
    m_failureText->setText(model.message().value_or(QString()));
    m_failure->setVisible(model.message().has_value() && !signedIn);
    // Focus moves only if the focused button has just become disabled or hidden. The first usable
    // one in the order Cancel, Try again, Sign in takes it. For example, once an attempt starts
    // and Sign in is disabled, the now-visible Cancel receives focus. isVisibleTo works even while
    // the view itself is hidden.
    if (focused && !signedIn && !(focused->isEnabled() && focused->isVisibleTo(this))) {
        for (QPushButton* next : {m_cancel, m_retry, m_signIn}) {
            if (next->isEnabled() && next->isVisibleTo(this)) {
                next->setFocus(Qt::OtherFocusReason);
                break;
            }
        }
    }

    // Signed in.
    const KavroAccountLink& link = model.link();
    {
        // The blocker keeps the programmatic selection from emitting signals. findData gives -1
        // for a role not in the list, which leaves the picker with no selection.
        const QSignalBlocker block(m_role);
        m_role->setCurrentIndex(m_role->findData(int(link.role())));
    }
    m_role->setEnabled(model.canChangeRole());
    m_deviceName->setText(link.deviceName());
    m_platform->setText(link.platformName());
    const std::optional<QString> accountCode = model.accountCode();
    const std::optional<QString> deviceCode = model.deviceCode();
    // All four code widgets follow whether an account code exists. With an account code but no
    // device code, the device code row shows with empty text. With no account code, both rows
    // hide.
    for (QWidget* widget : {static_cast<QWidget*>(m_accountCodeTitle), static_cast<QWidget*>(m_accountCode),
                            static_cast<QWidget*>(m_deviceCodeTitle), static_cast<QWidget*>(m_deviceCode)})
        widget->setVisible(accountCode.has_value());
    m_accountCode->setText(accountCode.value_or(QString()));
    m_deviceCode->setText(deviceCode.value_or(QString()));
    const std::optional<QString> linkError = link.error();
    m_linkError->setText(linkError.value_or(QString()));
    m_linkError->setVisible(linkError.has_value());

    // refreshDevices returns early when nothing it shows has changed, so calling it on every
    // refresh costs little.
    refreshDevices();
    m_noDevices->setVisible(model.devices().isEmpty());
    m_refresh->setEnabled(model.canRefreshDevices());
    m_signOut->setEnabled(model.canSignOut());
    m_delete->setEnabled(model.canDeleteAccount());
    {
        // The blocker stops toggled from echoing the model's own value back into
        // setKeepVideoFiles.
        const QSignalBlocker block(m_keepVideos);
        m_keepVideos->setChecked(model.keepVideoFiles());
    }
    m_keepVideos->setEnabled(model.canToggleKeepVideoFiles());
    m_deleting->setVisible(model.account().isDeletingAccount());
    // The same message feeds the failure text on the card and this section, and each is shown only
    // on its own page.
    m_message->setText(model.message().value_or(QString()));
    m_messageSection->setVisible(model.message().has_value());

    // Runs last so the dialog sees the final model state.
    syncDialog();
}

void KavroAccountView::refreshDevices()
{
    // The rows are rebuilt only when the active device list or this device's ID differs from what
    // is shown. The ID is compared too because it decides where the "This device" mark goes.
    // Without a session the ID is empty.
    const QList<AccountDevice> active = m_model->activeDevices();
    std::optional<QString> thisDevice;
    if (m_model->account().session())
        thisDevice = m_model->account().session()->deviceID;
    if (active == m_shownDevices && thisDevice == m_shownDeviceID)
        return;
    m_shownDevices = active;
    m_shownDeviceID = thisDevice;
    // takeAt(0) until it returns null empties the layout. Each row widget is deleted along with
    // its layout item.
    while (QLayoutItem* item = m_deviceRows->takeAt(0)) {
        if (QWidget* widget = item->widget())
            delete widget;
        delete item;
    }
    for (const AccountDevice& device : active) {
        auto* row = new QWidget;
        row->setObjectName(QStringLiteral("accountDevice"));
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(kavroLabel(device.name, KavroTextStyle::body), 1);
        // The mark sits beside the name with word wrap off, so it stays on one line.
        if (m_model->isThisDevice(device)) {
            QLabel* mark = kavroLabel(QStringLiteral("This device"), KavroTextStyle::body, KavroTextTone::secondary);
            mark->setObjectName(QStringLiteral("thisDevice"));
            mark->setWordWrap(false);
            layout->addWidget(mark);
        }
        m_deviceRows->addWidget(row);
    }
}

void KavroAccountView::syncDialog()
{
    // A dialog is opened only when the model is confirming and none is open. Later refreshes
    // during the same confirmation update only its message.
    if (m_model->confirmingDeletion() && !m_dialog) {
        auto* box = new KavroAlert(QStringLiteral("Delete your Kavro Vrel account?"),
                                   m_model->deletionConfirmationMessage(), window());
        box->setObjectName(QStringLiteral("deleteAccountConfirmation"));
        box->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole)->setObjectName(QStringLiteral("cancel"));
        QPushButton* remove = box->addButton(QStringLiteral("Delete account"), QDialogButtonBox::DestructiveRole);
        remove->setObjectName(QStringLiteral("confirmDelete"));
        // With WA_DeleteOnClose the alert deletes itself after closing, and the QPointer m_dialog
        // then reads null.
        box->setAttribute(Qt::WA_DeleteOnClose);
        // The guard covers the view being destroyed before finished arrives.
        QPointer<KavroAccountView> self(this);
        connect(box, &QDialog::finished, this, [self, box, remove] {
            if (!self)
                return;
            // Only the Delete account button counts as confirmation; Cancel or Escape gives false.
            const bool confirmed = box->clickedButton() == remove;
            // Cleared before dismissDeletion so that any refresh it triggers finds no open dialog.
            self->m_dialog = nullptr;
            self->m_model->dismissDeletion();
            if (confirmed)
                runDetached(self->m_model->deleteAccount());
        });
        m_dialog = box;
        // open() shows the alert window-modal and returns at once; the answer comes through
        // finished.
        box->open();
    } else if (m_model->confirmingDeletion() && m_dialog) {
        m_dialog->setMessage(m_model->deletionConfirmationMessage());
    }
}

} // namespace kavro
