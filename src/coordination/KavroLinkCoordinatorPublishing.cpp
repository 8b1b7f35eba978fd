// Publishing the script to the selected remote teleprompter: a claim, the
// script in chunks of 3,000 bytes and a first state, each waiting for the
// teleprompter's answer; only then is it marked ready for streaming.

#include "coordination/KavroLinkCoordinator.h"

#include "account/VrelV2Account.h"
#include "base/Clock.h"
#include "base/Crypto.h"
#include "base/Error.h"
#include "model/KavroScriptTransfer.h"

#include <algorithm>
#include <cmath>

namespace kavro {

// Refuses while another project's recording or camera holds this device, or when the script is
// invalid. Only a change of project or script drops the record of what was sent and republishes.
// Calling twice with the same text therefore keeps the teleprompter's copy and sends nothing
// again.
bool KavroLinkCoordinator::preparePrompter(const QUuid& projectID, const QString& script)
{
    if (!canServeProject(projectID)) {
        setError(QStringLiteral(
            "Finish or recover the recording in its original project before changing the teleprompter."));
        return false;
    }
    if (!KavroScriptTransfer::isValidScript(script)) {
        setError(QStringLiteral("Use a nonempty script of no more than 40,000 characters."));
        return false;
    }
    if (m_activeProjectID != projectID || m_prompter->state().script != script) {
        m_activeProjectID = projectID;
        m_sentScript.reset();
        m_remotePromptReady = false;
        m_prompter->setScript(script);
        publish();
    }
    // The role is applied here only while the engine is neither running nor preparing the account.
    if (!m_engine->isRunning() && !m_engine->preparingAccount())
        applyRole();
    // Retargeting comes before the push so that the push goes to the current choice. The push
    // either starts publishing, when the teleprompter lacks this script, or schedules a coalesced
    // state.
    retargetPreferredPrompter();
    pushPrompterState(false);
    return true;
}

// Runs passes while m_publishAgain is set, this run's token is not cancelled and operationID is
// still the current one. Each pass clears the flag first, so a request that arrives during a pass
// causes one more pass.
QCoro::Task<void> KavroLinkCoordinator::runPublishTask(QUuid operationID)
{
    QPointer<KavroLinkCoordinator> self(this);
    // The loop keeps checking the token this run began with, even if the member is replaced later.
    const CancellationToken cancellation = m_publishCancellation;
    while (m_publishAgain && !cancellation.isCancelled() && m_publishOperationID == operationID) {
        m_publishAgain = false;
        std::exception_ptr failure;
        try {
            QCoro::Task<void> pass = publishScript(cancellation);
            co_await pass;
        } catch (...) {
            failure = std::current_exception();
        }
        if (!self || cancellation.isCancelled())
            co_return; // a cancelled pass shows nothing
        // Success clears the error and a failure shows its sentence. An exception of any other
        // type leaves the previous error as it was.
        if (!failure) {
            setError(std::nullopt);
        } else {
            try {
                std::rethrow_exception(failure);
            } catch (const Error& e) {
                setError(e.message());
            } catch (const std::exception& e) {
                setError(QString::fromUtf8(e.what()));
            } catch (...) {
            }
        }
        // Once the teleprompter holds the script and has acknowledged a state, further passes
        // stop. A wish set meanwhile is handled below by a push.
        if (canStreamState())
            break;
    }
    if (!self || m_publishOperationID != operationID)
        co_return; // the successor owns the running flag and the wish
    m_publishRunning = false;
    if (m_publishAgain) {
        // Changes made during the pass go out now (or start the next pass).
        m_publishAgain = false;
        pushPrompterState(false);
    }
}

// Quits silently unless this is a control device with a project, a selected teleprompter and a
// session of the remembered account. Otherwise it sends a claim, the chunks and a state, awaiting
// each reply through sendRequest. Claim and chunks are skipped when m_sentScript already matches
// this peer, project and digest.
QCoro::Task<void> KavroLinkCoordinator::publishScript(CancellationToken cancellation)
{
    using Kind = VrelV2PeerMessage::Kind;
    QPointer<KavroLinkCoordinator> self(this);
    const auto& session = m_account.session();
    if (m_role != KavroDeviceRole::control || !m_activeProjectID || !m_selectedPrompterID || !session || !m_accountID
        || *m_accountID != session->accountID)
        co_return;
    const QString peer = *m_selectedPrompterID;
    const QUuid project = *m_activeProjectID;
    const QString controller = session->deviceID;
    const QString sessionToken = session->token;
    const double timeout = m_timing.publishTimeoutSeconds;

    const QString script = m_prompter->state().script;
    if (!KavroScriptTransfer::isValidScript(script))
        throw VrelV2PeerFailure::oversized();
    const QByteArray bytes = script.toUtf8();
    // The digest of the UTF-8 bytes travels with every chunk and state. The teleprompter matches a
    // state to its assembled script by this digest and the transfer id.
    const QString digest = sha256HexText(bytes);

    // Everything after an await may have changed.
    const auto stillOurs = [&] {
        if (!self)
            throw CancellationError();
        cancellation.throwIfCancelled();
        const auto& current = m_account.session();
        if (m_selectedPrompterID != peer || m_activeProjectID != project || m_role != KavroDeviceRole::control
            || !current || current->token != sessionToken)
            throw VrelV2PeerFailure::disconnected();
    };

    const bool held = m_sentScript && m_sentScript->peer == peer && m_sentScript->project == project
        && m_sentScript->digest == digest;
    if (!held) {
        // On the teleprompter the claim resets its sequence and any half-built transfer, so a
        // fresh transfer and sequence are accepted.
        const VrelV2PeerMessage claim = VrelV2PeerMessage::make(project, controller, Kind::claimPrompter);
        QCoro::Task<VrelV2PeerMessage> claiming = sendRequest(claim, peer, timeout, cancellation);
        co_await claiming;
        if (!self)
            throw CancellationError();

        // Each publish gets a new transfer id, so chunks of an abandoned transfer cannot mix with
        // these.
        const QUuid transfer = QUuid::createUuid();
        const qint64 count = KavroScriptTransfer::chunkCount(bytes.size());
        for (qint64 index = 0; index < count; ++index) {
            // Checked before every chunk, so a change of selection, project, role or session
            // mid-transfer throws a disconnected failure instead of sending the rest to the wrong
            // place.
            stillOurs();
            VrelV2PeerMessage chunk = VrelV2PeerMessage::make(project, controller, Kind::promptChunk);
            chunk.scriptTransferID = transfer;
            chunk.scriptChunkIndex = index;
            chunk.scriptChunkCount = count;
            // Cut by bytes: a character may straddle two chunks.
            chunk.scriptChunk = bytes.mid(index * KavroScriptTransfer::kChunkBytes, KavroScriptTransfer::kChunkBytes);
            chunk.scriptBytes = bytes.size();
            chunk.scriptDigest = digest;
            QCoro::Task<VrelV2PeerMessage> sending = sendRequest(chunk, peer, timeout, cancellation);
            co_await sending;
            if (!self)
                throw CancellationError();
        }
        stillOurs();
        // Recorded only after the last chunk was answered. A failure midway leaves no record, so
        // the next pass starts again with the claim.
        m_sentScript = SentScript{peer, project, script, digest, transfer};
    }

    // The state: only for the script the teleprompter now holds, and only
    // while it is still the one wanted here.
    if (!m_sentScript || m_selectedPrompterID != m_sentScript->peer || m_activeProjectID != m_sentScript->project
        || m_prompter->state().script != m_sentScript->script) {
        // The wish makes runPublishTask run another pass, which republishes when the script
        // changed during the transfer.
        m_publishAgain = true;
        co_return;
    }
    // Incremented before sending, because the teleprompter refuses any sequence not above the last
    // one it accepted.
    m_sequence += 1;
    const TeleprompterState snapshot = m_prompter->state();
    // Captured before the await, so what is stored as last sent is exactly what the message
    // carried.
    const bool recording = m_recording;
    VrelV2PeerMessage state = VrelV2PeerMessage::make(project, controller, Kind::promptState);
    state.sequence = m_sequence;
    state.scriptTransferID = m_sentScript->transfer;
    state.scriptDigest = digest;
    writePromptState(state, snapshot, recording);
    QCoro::Task<VrelV2PeerMessage> stating = sendRequest(state, peer, timeout, cancellation);
    co_await stating;
    if (!self)
        throw CancellationError();
    cancellation.throwIfCancelled();
    // If selection, project or script changed while waiting, the device is not marked ready and
    // canStreamState stays false.
    if (m_selectedPrompterID != peer || m_activeProjectID != project || m_prompter->state().script != script)
        co_return;
    // Storing the sent state lets stateChangedSinceLastSend skip an identical push. The stored id
    // lets handleStreamAcknowledgement match the teleprompter's reply.
    m_remotePromptReady = true;
    m_lastSentPromptState = snapshot;
    m_lastSentRecording = recording;
    m_lastPromptStateID = state.id;
    const double now = m_clock.uptime();
    // A non-finite uptime keeps the previous send time.
    if (std::isfinite(now))
        m_streamLastSend = now;
    publish();
}

} // namespace kavro
