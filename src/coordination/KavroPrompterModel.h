#pragma once

#include "base/Json.h"
#include "protocol/TeleprompterState.h"

#include <QtCore/QObject>
#include <QtCore/QString>

#include <optional>
#include <utility>

namespace kavro {

class SettingsStore;

// The teleprompter's model on this device: the state shown here or streamed
// to a remote teleprompter, the reading pace, the last known reading position
// and the measured height of the laid-out script.
//
// It derives the scroll speed from the words per minute, turns scroll and
// seek gestures into seek requests that wait for the teleprompter to confirm
// the jump (`awaitingSeekProgress`), and keeps each account's appearance in
// the settings store under "KavroVrel.prompter." + the account key. The
// script, the play state and the reading position are never stored.
//
// Main thread only. Every assignment of a published value (`state`,
// `wordsPerMinute`, `playheadProgress`) is announced, equal or not, as a
// property assignment is: `stateChanged` or `wordsPerMinuteChanged` for the
// first two, then `changed` for any of the three.
class KavroPrompterModel final : public QObject {
    Q_OBJECT

public:
    static constexpr double kDefaultWordsPerMinute = 130;
    static constexpr double kMinimumWordsPerMinute = 30;
    static constexpr double kMaximumWordsPerMinute = 400;
    static constexpr double kMinimumSpeed = 1;
    static constexpr double kMaximumSpeed = 2000;
    // A derived speed closer than this to the current one is not applied.
    static constexpr double kSpeedTolerance = 0.25;
    // A playhead report this close to an awaited seek position confirms it.
    static constexpr double kSeekTolerance = 0.000001;

    // One account's preferences as stored: the state with its script, play
    // state, tokens and seek position reset, and the words per minute.
    struct Saved {
        TeleprompterState state;
        double wordsPerMinute = kDefaultWordsPerMinute;

        static Saved fromJson(const JsonReader& reader);
        void toJson(JsonWriter& writer) const;
        bool operator==(const Saved&) const = default;
    };

    struct ScrollResult {
        double progress = 0;
        bool accepted = false;
    };

    explicit KavroPrompterModel(SettingsStore& settings, QObject* parent = nullptr);

    // The state of a fresh model, and of an account without usable preferences.
    static TeleprompterState defaultState();
    // "KavroVrel.prompter." followed by the account key.
    static QString preferencesKey(const QString& accountID);

    const TeleprompterState& state() const { return m_state; }
    double wordsPerMinute() const { return m_wordsPerMinute; }
    double playheadProgress() const { return m_playheadProgress; }
    double measuredHeight() const { return m_measuredHeight; }
    std::optional<double> awaitingSeekProgress() const { return m_awaitingSeekProgress; }
    const std::optional<QString>& accountKey() const { return m_accountKey; }
    const std::optional<Saved>& savedPreferences() const { return m_savedPreferences; }

    // What views bind: the whole state or one field of it, and the pace.
    void setState(const TeleprompterState& state);
    void setWordsPerMinute(double wordsPerMinute);
    // For position feedback that carries a height (see applyRemoteProgress).
    void setMeasuredHeight(double height);
    void setAwaitingSeekProgress(std::optional<double> progress);

    // Switches to the preferences of `accountID` (none: signed out, defaults,
    // nothing saved). Forgets the height, the playhead and any awaited seek.
    void loadPreferences(const std::optional<QString>& accountID);
    // Writes this account's preferences when they differ from those last
    // written in this run; changes of the script, play state, tokens or seek
    // position alone never write.
    void savePreferences();
    // speed = words per minute / 60 × measured height / word count, limited
    // to 1...2000, applied when it differs by more than 0.25. Needs a measured
    // height and at least one word.
    void syncSpeedToWordsPerMinute();

    // A new script: paused, restarted at the top, height forgotten; waits for
    // the teleprompter to report the top.
    void setScript(const QString& script);
    // Back to the top without changing the play state; gives back isPlaying.
    bool restart();
    // Moves the playhead by `offset` points and pauses, waiting for the
    // teleprompter to confirm. Refused (the playhead unchanged) without a
    // measured height or with a non-finite offset.
    ScrollResult scroll(double offset);
    // Jumps to `progress` (0...1) and pauses; false without a measured height
    // or for a target outside 0...1.
    bool seek(double progress);
    // One playhead report from the teleprompter showing the script.
    void applyRemoteProgress(double progress, double height);
    // Pauses a playing teleprompter; starts a paused one, dropping any awaited seek.
    void togglePlayback();

signals:
    void changed();
    void stateChanged();
    void wordsPerMinuteChanged();

private:
    void assignState(const TeleprompterState& state);
    void assignWordsPerMinute(double wordsPerMinute);
    void assignPlayheadProgress(double progress);
    // Pauses and asks the teleprompter to jump; the playhead waits for its report.
    void jumpTo(double progress);
    bool hasMeasuredHeight() const { return m_measuredHeight > 1; }

    SettingsStore& m_settings;
    TeleprompterState m_state;
    double m_wordsPerMinute = kDefaultWordsPerMinute;
    double m_playheadProgress = 0;
    double m_measuredHeight = 0;
    std::optional<double> m_awaitingSeekProgress;
    std::optional<QString> m_accountKey;
    std::optional<Saved> m_savedPreferences;
    std::optional<std::pair<QString, qsizetype>> m_wordCount;
};

} // namespace kavro
