/*
 * Backs the account screen. It reads the session from VrelV2Account, the role and recording state
 * from KavroAccountLink, and pending recordings and imports from ProjectStore, and it emits
 * changed whenever any of them or its own state moves. Sign-in, device loading, sign-out and
 * deletion run as coroutines, and each checks a QPointer to the model after its await before
 * touching it. m_working keeps actions from overlapping, and a request ID ties sign-in completion
 * to the attempt that started it. A reload generation lets a newer reload or disappeared discard
 * the answer of an older reload.
 */
#include "account/KavroAccountModel.h"

#include "account/AccountBuildSettings.h"
#include "account/VrelV2Account.h"
#include "base/Json.h"
#include "platform/AccountKey.h"
#include "platform/ComputerName.h"
#include "projects/ProjectStore.h"

#include <QtCore/QPointer>

namespace kavro {

namespace {

QString sentenceOf(const std::exception& failure)
{
    // Errors of the Error type carry a sentence for the user; any other exception gets the generic
    // request-failed text.
    if (const auto* error = dynamic_cast<const Error*>(&failure))
        return error->message();
    return QString::fromLatin1(AccountText::requestFailed);
}

} // namespace

AccountDevice AccountDevice::fromJson(const JsonReader& reader)
{
    AccountDevice device;
    device.id = reader.read<QString>("id");
    device.name = reader.read<QString>("name");
    // revoked_at is optional, and a device without it counts as active.
    device.revoked_at = reader.readOptional<qint64>("revoked_at");
    return device;
}

KavroAccountModel::Devices KavroAccountModel::Devices::fromJson(const JsonReader& reader)
{
    return Devices {reader.read<QList<AccountDevice>>("devices")};
}

KavroAccountModel::KavroAccountModel(ProjectStore& projects, VrelV2Account& account, KavroAccountLink& link,
                                     BrowserSignIn signIn, CancelBrowserSignIn cancelSignIn, QObject* parent)
    : QObject(parent)
    , m_projects(projects)
    , m_account(account)
    , m_link(link)
    , m_signIn(std::move(signIn))
    , m_cancelSignIn(std::move(cancelSignIn))
{
    // Account changes may need a reload; link and project changes are only passed on so the screen
    // reads again.
    connect(&m_account, &VrelV2Account::changed, this, &KavroAccountModel::followAccount);
    connect(&m_link, &KavroAccountLink::changed, this, &KavroAccountModel::changed);
    connect(&m_projects, &ProjectStore::changed, this, &KavroAccountModel::changed);
}

KavroAccountModel::~KavroAccountModel()
{
    // A sign-in attempt of a screen that is gone must not go on in the browser.
    cancelSignIn();
}

bool KavroAccountModel::signedIn() const
{
    return m_account.session().has_value();
}

QList<AccountDevice> KavroAccountModel::activeDevices() const
{
    QList<AccountDevice> active;
    for (const AccountDevice& device : m_devices) {
        // Revoked devices stay in m_devices but are left out here.
        if (!device.revoked_at)
            active.append(device);
    }
    return active;
}

bool KavroAccountModel::isThisDevice(const AccountDevice& device) const
{
    // Without a session, no device is this one.
    return m_account.session() && device.id == m_account.session()->deviceID;
}

std::optional<QString> KavroAccountModel::accountCode() const
{
    if (!m_account.session())
        return std::nullopt;
    // The first 12 characters of the account key, or the whole key if it is shorter.
    return accountKey(m_account.session()->accountID).left(12);
}

std::optional<QString> KavroAccountModel::deviceCode() const
{
    if (!m_account.session())
        return std::nullopt;
    return m_account.session()->deviceID.left(8);
}

QString KavroAccountModel::signInDeviceName(const QString& computerName, const QString& platformName)
{
    // An empty computer name falls back to "Mac"; e.g. an empty name and platform "Linux" give
    // "Mac · Linux · Kavro Vrel".
    const QString name = computerName.isEmpty() ? QStringLiteral("Mac") : computerName;
    return name + QStringLiteral(" \u00B7 ") + platformName + QStringLiteral(" \u00B7 Kavro Vrel");
}

std::optional<QUrl> KavroAccountModel::privacyPolicyURL()
{
    // The environment variable overrides the built-in address. Either way the text must parse
    // strictly as an https URL with a host, or no link is offered.
    QString text = qEnvironmentVariable("KAVRO_VREL_PRIVACY_POLICY_URL");
    if (text.isEmpty())
        text = QString::fromUtf8(KAVRO_PRIVACY_POLICY_URL);
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty())
        return std::nullopt;
    return url;
}

QString KavroAccountModel::deletionConfirmationMessage() const
{
    return QStringLiteral("This permanently deletes your Kavro Vrel cloud account and this device's project, script "
                          "and review metadata. ")
        + (m_keepVideoFiles ? QStringLiteral("Video files inside Kavro Vrel on this device are kept. ")
                            : QStringLiteral("Video files inside Kavro Vrel on this device are also deleted. "))
        + QStringLiteral("Synced data and videos already exported to Photos or Files stay intact. You can create a "
                         "new, empty Kavro Vrel account by signing in again.");
}

bool KavroAccountModel::cameraBusy() const
{
    return m_link.cameraIsBusy().value_or(false);
}

bool KavroAccountModel::canChangeRole() const
{
    // A role change waits for any running action, a recording and a busy camera; an absent camera
    // answer counts as not busy.
    return !m_working && !m_link.recording() && !cameraBusy();
}

bool KavroAccountModel::canSignOut() const
{
    return !m_working && !m_link.recording() && !cameraBusy();
}

bool KavroAccountModel::canDeleteAccount() const
{
    // Deletion also waits until the project store has no pending recording attachments and no
    // video imports.
    return canSignOut() && m_projects.recordingAttachments().isEmpty() && m_projects.videoImports().isEmpty();
}

void KavroAccountModel::setRole(KavroDeviceRole role)
{
    // The coordinator decides; a refusal comes back as its error.
    m_link.setRole(role);
    // Emitted even when the link refuses, so the screen shows the link's error.
    emit changed();
}

void KavroAccountModel::setKeepVideoFiles(bool keep)
{
    if (keep == m_keepVideoFiles)
        return;
    m_keepVideoFiles = keep;
    emit changed();
}

// ---- sign-in -------------------------------------------------------------------------

void KavroAccountModel::startSignIn()
{
    // Only one sign-in at a time, and none while another action runs.
    if (m_working || m_signInRequestID)
        return;
    const QUuid requestID = QUuid::createUuid();
    // A fresh token for each attempt, kept in m_signInCancellation so cancelSignIn can reach this
    // attempt.
    const CancellationToken cancellation;
    m_signInRequestID = requestID;
    m_signInCancellation = cancellation;
    m_working = true;
    m_message.reset();
    emit changed();
    // Started without being awaited; runSignIn clears the attempt's state itself when it ends.
    runSignIn(requestID, cancellation);
}

QCoro::Task<void> KavroAccountModel::runSignIn(QUuid requestID, CancellationToken cancellation)
{
    QPointer<KavroAccountModel> self(this);
    // Computed before the first await, while the model is still known to exist.
    const QString deviceName = signInDeviceName(computerName(), m_link.platformName());
    bool cancelled = false;
    std::optional<QString> failure;
    try {
        QCoro::Task<void> signingIn = m_signIn(deviceName, cancellation);
        co_await std::move(signingIn);
    } catch (const CancellationError&) {
        cancelled = true;
    } catch (const std::exception& error) {
        failure = sentenceOf(error);
    }
    // The model was destroyed during sign-in, so none of its members may be touched.
    if (!self)
        co_return;
    // Only the attempt that is still current updates the message, and an attempt whose token was
    // cancelled shows no outcome.
    if (m_signInRequestID == requestID) {
        if (cancelled) {
            m_message.reset();
        } else if (!cancellation.isCancelled()) {
            if (failure) {
                m_message = failure;
            } else {
                // After a successful sign-in, the link is bound to the new account.
                m_link.syncAccount();
                m_message.reset();
            }
        }
    }
    // finishSignIn checks the ID itself, so an outdated attempt leaves the current one in place.
    finishSignIn(requestID);
}

void KavroAccountModel::finishSignIn(const QUuid& requestID)
{
    if (m_signInRequestID != requestID)
        return;
    m_working = false;
    m_signInRequestID.reset();
    m_signInCancellation.reset();
    emit changed();
}

void KavroAccountModel::cancelSignIn()
{
    if (!m_signInRequestID)
        return;
    // The attempt ends by itself once its task sees this; finishSignIn clears it.
    if (m_signInCancellation)
        m_signInCancellation->cancel();
    // The browser-side cancel runs too, when one was given.
    if (m_cancelSignIn)
        m_cancelSignIn();
}

// ---- the device list --------------------------------------------------------------------

void KavroAccountModel::followAccount()
{
    std::optional<QString> key;
    if (m_account.session())
        key = m_account.session()->accountID;
    // A visible screen reloads when the signed-in account differs from the one last loaded. E.g.
    // signing out gives an empty key, which clears the list without a request.
    if (m_shown && key != m_reloadKey)
        reloadForAccount();
    emit changed();
}

void KavroAccountModel::reloadForAccount()
{
    m_shown = true;
    m_reloadKey.reset();
    if (m_account.session())
        m_reloadKey = m_account.session()->accountID;
    // The new generation makes any reload still in flight discard its answer.
    const quint64 generation = ++m_reloadGeneration;
    m_devices.clear();
    m_message.reset();
    emit changed();
    // Without a session, the list just stays empty.
    if (m_reloadKey)
        runReload(generation);
}

void KavroAccountModel::disappeared()
{
    cancelSignIn();
    m_shown = false;
    // Bumping the generation drops the answer of a reload in flight. With m_shown false,
    // followAccount stops reloading until the screen shows again.
    ++m_reloadGeneration;
}

QCoro::Task<void> KavroAccountModel::runReload(quint64 generation)
{
    QCoro::Task<void> loading = loadDevices(generation);
    co_await std::move(loading);
}

QCoro::Task<void> KavroAccountModel::loadDevices(std::optional<quint64> reloadGeneration)
{
    if (!m_account.session())
        co_return;
    // A copy of the session taken before the request; requireSameSession below refuses the answer
    // if the session changed meanwhile.
    const VrelV2AccountSession snapshot = *m_account.session();
    QPointer<KavroAccountModel> self(this);
    std::optional<QString> failure;
    std::optional<Devices> reply;
    try {
        QCoro::Task<Devices> request = m_account.request<Devices>(QStringLiteral("devices"), "GET", std::nullopt,
                                                                  VrelV2Account::kRequestTimeout, true);
        reply = co_await std::move(request);
    } catch (const std::exception& error) {
        failure = sentenceOf(error);
    }
    // An abandoned reload (another account, the screen gone) applies nothing.
    if (!self || (reloadGeneration && *reloadGeneration != m_reloadGeneration))
        co_return;
    // reply holds a value whenever failure is empty, since any exception from the request sets
    // failure.
    if (!failure) {
        try {
            m_account.requireSameSession(snapshot);
            m_devices = std::move(reply->devices);
        } catch (const std::exception& error) {
            failure = sentenceOf(error);
        }
    }
    // A failure keeps the devices already listed and only sets the message.
    if (failure)
        m_message = failure;
    emit changed();
}

QCoro::Task<void> KavroAccountModel::refreshDevices()
{
    // Skipped while another action runs. Refresh passes no generation, so its answer is applied
    // even after a reload has started.
    if (m_working)
        co_return;
    m_working = true;
    emit changed();
    QPointer<KavroAccountModel> self(this);
    QCoro::Task<void> loading = loadDevices(std::nullopt);
    co_await std::move(loading);
    if (!self)
        co_return;
    m_working = false;
    emit changed();
}

// ---- sign-out and deletion ------------------------------------------------------------

QCoro::Task<void> KavroAccountModel::signOut()
{
    // Sign-out waits for any recording and a busy camera, and says so instead of starting.
    if (m_link.recording() || cameraBusy()) {
        m_message = QString::fromLatin1(kFinishRecordingBeforeSignOut);
        emit changed();
        co_return;
    }
    m_working = true;
    emit changed();
    QPointer<KavroAccountModel> self(this);
    // The link may be destroyed during the request, so it is also held by QPointer.
    QPointer<KavroAccountLink> link(&m_link);
    std::optional<QString> failure;
    try {
        QCoro::Task<void> signingOut = m_account.signOut();
        co_await std::move(signingOut);
    } catch (const std::exception& error) {
        failure = sentenceOf(error);
    }
    // The link stops whatever the service answered: the session may be gone.
    if (link)
        link->stop();
    if (!self)
        co_return;
    if (failure)
        m_message = failure;
    m_working = false;
    emit changed();
}

void KavroAccountModel::requestDeletion()
{
    // Only shows the confirmation; deleteAccount does the work.
    m_confirmDeletion = true;
    emit changed();
}

void KavroAccountModel::dismissDeletion()
{
    m_confirmDeletion = false;
    emit changed();
}

QCoro::Task<void> KavroAccountModel::deleteAccount()
{
    // The same conditions as canDeleteAccount, checked again when the deletion is asked for.
    if (m_working || m_link.recording() || cameraBusy() || !m_projects.recordingAttachments().isEmpty()
        || !m_projects.videoImports().isEmpty()) {
        m_message = QString::fromLatin1(kFinishBeforeDeleting);
        emit changed();
        co_return;
    }
    if (!m_account.session())
        co_return;
    // The account ID and the keep-videos choice are taken before the await, so later changes don't
    // alter what is deleted locally.
    const QString accountID = m_account.session()->accountID;
    const bool recordsOnly = m_keepVideoFiles;
    m_working = true;
    m_message.reset();
    // Stopped before the request, so nothing runs for an account that is being deleted.
    m_link.stop();
    emit changed();

    QPointer<KavroAccountModel> self(this);
    QPointer<KavroAccountLink> link(&m_link);
    QPointer<VrelV2Account> account(&m_account);
    QPointer<ProjectStore> projects(&m_projects);
    std::optional<QString> failure;
    try {
        QCoro::Task<void> deleting = m_account.deleteAccount();
        co_await std::move(deleting);
    } catch (const std::exception& error) {
        failure = sentenceOf(error);
    }
    // Local data is cleared only when the service confirmed the deletion and both the store and
    // the account object still exist.
    if (!failure && projects && account) {
        // The cloud account is gone: clear this device's data of it, and say
        // so in the signed-out card when that fails.
        try {
            projects->deleteLocalData(accountID, recordsOnly);
        } catch (const std::exception& error) {
            // The clean-up failure is appended to an existing deletion notice, or to the default
            // one when there is none.
            const QString notice = account->deletionNotice().value_or(QString::fromLatin1(kCloudAccountDeleted));
            account->setDeletionNotice(notice + QString::fromLatin1(kCleanUpFailed) + sentenceOf(error));
        }
    }
    // On failure the cloud account still exists, so the link, stopped above, is bound to it again.
    if (failure) {
        if (self)
            m_message = failure;
        // Bind the link again to the account that is still signed in.
        if (link)
            link->syncAccount();
    }
    if (!self)
        co_return;
    m_working = false;
    emit changed();
}

} // namespace kavro
