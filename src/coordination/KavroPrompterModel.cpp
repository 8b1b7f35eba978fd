/*
 * Holds the teleprompter state, the reading pace and the playhead, and announces every assignment
 * through the three assign helpers. Restart, scroll, seek and a new script bump a token and record
 * the position they expect in m_awaitingSeekProgress. applyRemoteProgress then ignores reports
 * that miss that position until one confirms it. loadPreferences and savePreferences move the
 * appearance through the settings store as JSON, and m_savedPreferences skips repeated identical
 * writes. The speed is recomputed from the pace, the measured height and a cached word count
 * whenever a report brings a height.
 */
#include "coordination/KavroPrompterModel.h"

#include "coordination/KavroPrompterGesturePolicy.h"
#include "model/Words.h"
#include "platform/AccountKey.h"
#include "platform/SettingsStore.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kavro {

namespace {

// The next value of a restart or seek token. Tokens arrive from other
// devices, so one may already be at the largest value: it wraps to 0, which
// still differs from the current value and so still reads as a new request.
qint64 nextToken(qint64 token)
{
    return token == std::numeric_limits<qint64>::max() ? 0 : token + 1;
}

} // namespace

// Reads the same two keys that toJson writes.
KavroPrompterModel::Saved KavroPrompterModel::Saved::fromJson(const JsonReader& reader)
{
    Saved saved;
    saved.state = reader.read<TeleprompterState>("state");
    saved.wordsPerMinute = reader.read<double>("wordsPerMinute");
    return saved;
}

void KavroPrompterModel::Saved::toJson(JsonWriter& writer) const
{
    writer.write("state", state);
    writer.write("wordsPerMinute", wordsPerMinute);
}

KavroPrompterModel::KavroPrompterModel(SettingsStore& settings, QObject* parent)
    : QObject(parent)
    , m_settings(settings)
    , m_state(defaultState())
{
}

TeleprompterState KavroPrompterModel::defaultState()
{
    TeleprompterState state;
    state.script = QString();
    state.readingLinePosition = 0.32;
    state.fontSize = 48;
    state.speed = 28;
    state.isPlaying = false;
    state.mirror = false;
    state.lineSpacingScale = 0.3;
    state.sideMargin = 48;
    // Both tokens start at 0, so the first restart or seek sends 1.
    state.restartToken = 0;
    state.seekToken = 0;
    state.seekProgress = 0;
    return state;
}

QString KavroPrompterModel::preferencesKey(const QString& accountID)
{
    return QStringLiteral("KavroVrel.prompter.") + kavro::accountKey(accountID);
}

void KavroPrompterModel::setState(const TeleprompterState& state)
{
    assignState(state);
}

void KavroPrompterModel::setWordsPerMinute(double wordsPerMinute)
{
    assignWordsPerMinute(wordsPerMinute);
}

void KavroPrompterModel::setMeasuredHeight(double height)
{
    m_measuredHeight = height;
}

void KavroPrompterModel::setAwaitingSeekProgress(std::optional<double> progress)
{
    m_awaitingSeekProgress = progress;
}

void KavroPrompterModel::loadPreferences(const std::optional<QString>& accountID)
{
    // Runtime state from the previous account is cleared before anything is read, so it cannot
    // carry over into the new one.
    m_measuredHeight = 0;
    assignPlayheadProgress(0);
    m_awaitingSeekProgress.reset();
    m_savedPreferences.reset();
    m_wordCount.reset();
    // Without an account there is no key, so the load below is skipped and savePreferences writes
    // nothing until an account is loaded.
    m_accountKey = accountID ? std::optional<QString>(preferencesKey(*accountID)) : std::nullopt;

    if (m_accountKey) {
        if (const std::optional<QByteArray> data = m_settings.data(*m_accountKey)) {
            std::optional<Saved> stored;
            try {
                stored = JsonReader::decode<Saved>(*data);
            } catch (const DecodingError&) {
                // Unreadable preferences give the defaults, without a message.
            }
            if (stored) {
                // Three separate changes, as observers of the state expect.
                assignState(stored->state);
                // Whatever script was on screen is dropped with the account switch, and playback
                // is stopped.
                TeleprompterState state = m_state;
                state.script = QString();
                assignState(state);
                state = m_state;
                state.isPlaying = false;
                assignState(state);
                // A stored pace outside the range is pulled in: 1000 becomes 400, and 10 becomes
                // 30.
                assignWordsPerMinute(std::clamp(stored->wordsPerMinute, kMinimumWordsPerMinute,
                                                kMaximumWordsPerMinute));
                return;
            }
        }
    }
    // Reached when signed out, when nothing is stored, or when the data fails to decode. The
    // defaults replace the previous account's state, including its script.
    assignState(defaultState());
    assignWordsPerMinute(kDefaultWordsPerMinute);
}

void KavroPrompterModel::savePreferences()
{
    if (!m_accountKey)
        return;
    // The transient fields are reset, so changes that touch only the script, play state or seek
    // compare equal to the last write and are skipped.
    Saved candidate { m_state, m_wordsPerMinute };
    candidate.state.script = QString();
    candidate.state.isPlaying = false;
    candidate.state.restartToken = 0;
    candidate.state.seekToken = 0;
    candidate.state.seekProgress = 0;
    // m_savedPreferences is cleared by loadPreferences, so the first save after a load always
    // writes.
    if (m_savedPreferences && *m_savedPreferences == candidate)
        return;
    QByteArray data;
    try {
        data = JsonWriter::encode(candidate);
    } catch (const EncodingError&) {
        // A non-finite value cannot be stored; the next change tries again.
        return;
    }
    // This is recorded only after encoding succeeds, so a failed encode does not suppress the next
    // attempt.
    m_savedPreferences = candidate;
    m_settings.setData(*m_accountKey, data);
}

void KavroPrompterModel::syncSpeedToWordsPerMinute()
{
    // The word count is cached against the script text, so the script is split only when it
    // changes.
    if (!m_wordCount || m_wordCount->first != m_state.script)
        m_wordCount = std::make_pair(m_state.script, splitIntoWords(m_state.script).size());
    const qsizetype count = m_wordCount->second;
    if (count <= 0 || !hasMeasuredHeight())
        return;
    // For example, 130 words per minute over a height of 2600 with 650 words gives 130 / 60 × 2600
    // / 650 ≈ 8.67.
    double speed = m_wordsPerMinute / 60.0 * m_measuredHeight / double(count);
    // A NaN result becomes the minimum speed of 1. An infinite result becomes 2000.
    speed = std::isnan(speed) ? kMinimumSpeed : std::clamp(speed, kMinimumSpeed, kMaximumSpeed);
    // Written so that a current speed that is not a number is replaced too.
    if (!(std::fabs(m_state.speed - speed) <= kSpeedTolerance)) {
        TeleprompterState state = m_state;
        state.speed = speed;
        assignState(state);
    }
}

void KavroPrompterModel::setScript(const QString& script)
{
    // The new text lays out differently, so the old height no longer applies. The speed waits for
    // the next report that carries a height.
    m_measuredHeight = 0;
    m_awaitingSeekProgress.reset();
    assignPlayheadProgress(0);
    TeleprompterState state = m_state;
    state.script = script;
    state.isPlaying = false;
    state.restartToken = nextToken(state.restartToken);
    state.seekProgress = 0;
    assignState(state);
    // Set last. Reports are ignored until the teleprompter shows the top (progress 0).
    m_awaitingSeekProgress = 0.0;
}

bool KavroPrompterModel::restart()
{
    assignPlayheadProgress(0);
    TeleprompterState state = m_state;
    state.restartToken = nextToken(state.restartToken);
    state.seekProgress = 0;
    assignState(state);
    // A playing teleprompter moves on from the top straight away, so a report would hardly match 0
    // within the tolerance. Only a paused one waits.
    if (m_state.isPlaying)
        m_awaitingSeekProgress.reset();
    else
        m_awaitingSeekProgress = 0.0;
    return m_state.isPlaying;
}

KavroPrompterModel::ScrollResult KavroPrompterModel::scroll(double offset)
{
    // When refused, the current playhead is returned with accepted false, and no signal is
    // emitted.
    if (!hasMeasuredHeight() || !std::isfinite(offset))
        return { m_playheadProgress, false };
    // For example, a playhead of 0.2, an offset of 300 and a height of 1500 give 0.4.
    const double progress = KavroPrompterGesturePolicy::scrolledProgress(m_playheadProgress, offset, m_measuredHeight);
    jumpTo(progress);
    return { progress, true };
}

bool KavroPrompterModel::seek(double progress)
{
    if (!hasMeasuredHeight() || !std::isfinite(progress) || progress < 0 || progress > 1)
        return false;
    jumpTo(progress);
    return true;
}

void KavroPrompterModel::jumpTo(double progress)
{
    TeleprompterState state = m_state;
    state.isPlaying = false;
    // The new seek token is what asks the teleprompter to jump, even to the same progress as
    // before. The playhead moves at once, and reports that disagree are ignored until one
    // confirms.
    state.seekToken = nextToken(state.seekToken);
    state.seekProgress = progress;
    assignState(state);
    assignPlayheadProgress(progress);
    m_awaitingSeekProgress = progress;
}

void KavroPrompterModel::applyRemoteProgress(double progress, double height)
{
    // A valid report carries a height, so the speed is resynced before the awaited-seek check,
    // even when the position itself will be dropped.
    if (!std::isfinite(progress) || progress < 0 || progress > 1 || !std::isfinite(height) || height <= 1)
        return;
    m_measuredHeight = height;
    syncSpeedToWordsPerMinute();
    // For example, while awaiting 0.4, a report of 0.39 is dropped, but 0.4000005 confirms the
    // jump and clears the wait.
    if (m_awaitingSeekProgress && std::fabs(progress - *m_awaitingSeekProgress) > kSeekTolerance)
        return;
    m_awaitingSeekProgress.reset();
    assignPlayheadProgress(progress);
}

void KavroPrompterModel::togglePlayback()
{
    TeleprompterState state = m_state;
    if (state.isPlaying) {
        state.isPlaying = false;
    } else {
        // Once playing, the position moves on its own, so an awaited seek could block every later
        // report.
        m_awaitingSeekProgress.reset();
        state.isPlaying = true;
    }
    assignState(state);
}

void KavroPrompterModel::assignState(const TeleprompterState& state)
{
    m_state = state;
    emit stateChanged();
    emit changed();
}

void KavroPrompterModel::assignWordsPerMinute(double wordsPerMinute)
{
    m_wordsPerMinute = wordsPerMinute;
    emit wordsPerMinuteChanged();
    emit changed();
}

void KavroPrompterModel::assignPlayheadProgress(double progress)
{
    // The playhead has no signal of its own; only changed announces it.
    m_playheadProgress = progress;
    emit changed();
}

} // namespace kavro
