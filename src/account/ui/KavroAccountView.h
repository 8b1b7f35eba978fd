#pragma once

#include "account/KavroAccountModel.h"
#include "style/KavroAlert.h"
#include "style/KavroPage.h"

#include <QtCore/QPointer>

#include <memory>

class QCheckBox;
class QComboBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace kavro {

class KavroWebAuthentication;

// The account screen. Signed out it is the sign-in card (Sign in with Apple
// in the browser, its progress, Cancel and Try again); signed in it is the
// grouped settings form: this device, the nearby devices, the account's
// registered devices, sign-out and account deletion, and the privacy policy.
// The logic is KavroAccountModel's; the screen shows its state, and owns the
// sign-in attempt it started.
class KavroAccountView : public KavroPage {
    Q_OBJECT
public:
    // Opens an address in the desktop's browser (the privacy policy); tests
    // pass their own.
    using Opener = std::function<bool(const QUrl&)>;

    // `nearbyPanel` (may be null) is shown as the nearby devices section; the
    // screen takes it over. `browser` is the application's browser step of
    // the sign-in, which the desktop's callbacks reach; one attempt runs at a
    // time.
    KavroAccountView(ProjectStore& projects, VrelV2Account& account, KavroAccountLink& link, QWidget* nearbyPanel,
                     KavroWebAuthentication& browser, Opener opener = {}, QWidget* parent = nullptr);
    ~KavroAccountView() override;

    QString navigationTitle() const override { return QStringLiteral("Kavro Vrel account"); }

    KavroAccountModel& model() { return *m_model; }

    bool showingSignIn() const;
    // The deletion confirmation while it is open.
    KavroAlert* deletionDialog() const { return m_dialog; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QWidget* buildSignedOut();
    QWidget* buildSignedIn(QWidget* nearbyPanel);
    void refresh();
    void restyleButtons();
    void refreshDevices();
    void syncDialog();
    void openPrivacyPolicy();

    std::unique_ptr<KavroAccountModel> m_model;
    Opener m_opener;
    QWidget* m_signedOut = nullptr;
    QWidget* m_signedIn = nullptr;

    // Signed out.
    QLabel* m_notice = nullptr;
    QPushButton* m_signIn = nullptr;
    QPushButton* m_cancel = nullptr;
    QPushButton* m_retry = nullptr;
    QWidget* m_connecting = nullptr;
    QWidget* m_failure = nullptr;
    QLabel* m_failureText = nullptr;

    // Signed in.
    QComboBox* m_role = nullptr;
    QLabel* m_deviceName = nullptr;
    QLabel* m_platform = nullptr;
    QLabel* m_accountCodeTitle = nullptr;
    QLabel* m_accountCode = nullptr;
    QLabel* m_deviceCodeTitle = nullptr;
    QLabel* m_deviceCode = nullptr;
    QLabel* m_linkError = nullptr;
    QVBoxLayout* m_deviceRows = nullptr;
    QList<AccountDevice> m_shownDevices;
    std::optional<QString> m_shownDeviceID;
    QLabel* m_noDevices = nullptr;
    QPushButton* m_refresh = nullptr;
    QPushButton* m_signOut = nullptr;
    QPushButton* m_delete = nullptr;
    QCheckBox* m_keepVideos = nullptr;
    QWidget* m_deleting = nullptr;
    QWidget* m_messageSection = nullptr;
    QLabel* m_message = nullptr;

    QPointer<KavroAlert> m_dialog;
};

} // namespace kavro
