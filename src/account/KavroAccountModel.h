#pragma once

#include "account/KavroAccountLink.h"
#include "base/CancellationToken.h"

#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QUrl>
#include <QtCore/QUuid>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

namespace kavro {

class JsonReader;
class ProjectStore;
class VrelV2Account;

// One registration of a device on the account, as GET "devices" reports it.
struct AccountDevice {
    QString id;
    QString name;
    // Present once the registration was revoked; only its presence counts.
    std::optional<qint64> revoked_at;

    static AccountDevice fromJson(const JsonReader& reader);
    friend bool operator==(const AccountDevice&, const AccountDevice&) = default;
};

// The logic of the account screen: signing in through the browser, the
// account's registered devices, sign-out and account deletion, and what is
// enabled when. The screen shows its state and calls its operations; the
// state belongs to one screen and lives as long as it.
//
// Every operation runs on the main thread. An operation started from the
// screen sets `working()`; while it is set the other operations that set it
// cannot start. Only the current sign-in attempt (by its identifier) may
// change the message, call the link or end the attempt.
class KavroAccountModel : public QObject {
    Q_OBJECT
public:
    // Runs one browser sign-in with the given device name; returns once the
    // new session is installed, throws CancellationError when cancelled and
    // another error with the sentence to show otherwise.
    using BrowserSignIn = std::function<QCoro::Task<void>(QString deviceName, CancellationToken cancellation)>;
    // Stops the browser step and the account client's running attempt.
    using CancelBrowserSignIn = std::function<void()>;

    // Reply of GET "devices".
    struct Devices {
        QList<AccountDevice> devices;
        static Devices fromJson(const JsonReader& reader);
    };

    KavroAccountModel(ProjectStore& projects, VrelV2Account& account, KavroAccountLink& link,
                      BrowserSignIn signIn, CancelBrowserSignIn cancelSignIn, QObject* parent = nullptr);
    ~KavroAccountModel() override;

    VrelV2Account& account() const { return m_account; }
    KavroAccountLink& link() const { return m_link; }
    ProjectStore& projects() const { return m_projects; }

    bool signedIn() const;
    bool working() const { return m_working; }
    const std::optional<QString>& message() const { return m_message; }
    const QList<AccountDevice>& devices() const { return m_devices; }
    // The rows shown: registrations not revoked, in the service's order.
    QList<AccountDevice> activeDevices() const;
    bool isThisDevice(const AccountDevice& device) const;
    bool confirmingDeletion() const { return m_confirmDeletion; }
    bool keepVideoFiles() const { return m_keepVideoFiles; }
    bool signInRunning() const { return m_signInRequestID.has_value(); }

    // First 12 hexadecimal digits of the account key; first 8 characters of the device.
    std::optional<QString> accountCode() const;
    std::optional<QString> deviceCode() const;
    // "<device name> · <platform> · Kavro Vrel".
    static QString signInDeviceName(const QString& computerName, const QString& platformName);
    // The privacy policy page: the build setting KAVRO_PRIVACY_POLICY_URL, or
    // the environment variable KAVRO_VREL_PRIVACY_POLICY_URL when set. Only
    // an https address is ever opened; anything else gives nothing.
    static std::optional<QUrl> privacyPolicyURL();
    // The message of the deletion confirmation for the toggle's value now.
    QString deletionConfirmationMessage() const;

    // Enabling.
    bool cameraBusy() const;
    bool canSignIn() const { return !m_working; }
    bool canChangeRole() const;
    bool canRefreshDevices() const { return !m_working; }
    bool canSignOut() const;
    bool canDeleteAccount() const;
    bool canToggleKeepVideoFiles() const { return !m_working; }

    // ---- operations ---------------------------------------------------------
    void startSignIn();
    void cancelSignIn();
    // The screen appeared, or the signed-in account changed: empties the
    // devices and the message and, signed in, loads the devices again. A
    // reload still running is abandoned.
    void reloadForAccount();
    // The screen disappeared: the sign-in attempt is cancelled, the reload abandoned.
    void disappeared();
    QCoro::Task<void> refreshDevices();
    QCoro::Task<void> signOut();
    void requestDeletion();
    void dismissDeletion();
    QCoro::Task<void> deleteAccount();
    void setRole(KavroDeviceRole role);
    void setKeepVideoFiles(bool keep);

    static constexpr char kFinishRecordingBeforeSignOut[] = "Finish or recover recording before signing out.";
    static constexpr char kFinishBeforeDeleting[] =
        "Finish or recover recording and imports before deleting your account.";
    static constexpr char kCloudAccountDeleted[] = "Your Kavro Vrel cloud account was deleted.";
    static constexpr char kCleanUpFailed[] = " Some local files could not be cleaned up: ";

signals:
    void changed();

private:
    QCoro::Task<void> runSignIn(QUuid requestID, CancellationToken cancellation);
    void finishSignIn(const QUuid& requestID);
    QCoro::Task<void> runReload(quint64 generation);
    QCoro::Task<void> loadDevices(std::optional<quint64> reloadGeneration);
    void followAccount();

    ProjectStore& m_projects;
    VrelV2Account& m_account;
    KavroAccountLink& m_link;
    BrowserSignIn m_signIn;
    CancelBrowserSignIn m_cancelSignIn;

    bool m_working = false;
    std::optional<QString> m_message;
    QList<AccountDevice> m_devices;
    bool m_confirmDeletion = false;
    bool m_keepVideoFiles = true;
    std::optional<QUuid> m_signInRequestID;
    std::optional<CancellationToken> m_signInCancellation;
    // The account the device list follows, and the reload run that may apply its result.
    std::optional<QString> m_reloadKey;
    quint64 m_reloadGeneration = 0;
    bool m_shown = false;
};

} // namespace kavro
