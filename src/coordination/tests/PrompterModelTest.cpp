/*
 * Tests for the prompter model: its defaults, how scroll speed is derived from words per minute
 * and the measured content height, which parts of the state are loaded from and saved to a
 * per-account settings entry, and how seeks, restarts and new scripts wait for a matching playhead
 * report. Each test builds a model over an in-memory or INI settings store and drives it through
 * its setters and remote progress reports. It then checks state(), playheadProgress(),
 * measuredHeight() and awaitingSeekProgress(). The helpers build scripts with a known word count,
 * encode stored records with the same writer the model's Saved type uses, and count settings
 * writes.
 */
#include "coordination/KavroPrompterModel.h"

#include "platform/AccountKey.h"
#include "platform/SettingsStore.h"

#include <QtCore/QTemporaryDir>
#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace kavro {
namespace {

// Fed in as speed, words per minute, progress and height; the tests expect each such value to be
// dropped or replaced, never stored.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Only ever used through loadPreferences and accountKey(), so its settings entry is the prompter
// key prefix followed by accountKey(kAccount).
const QString kAccount = QStringLiteral("001234.abcdef.0042");

// A settings store that counts its writes.
class CountingSettingsStore final : public SettingsStore {
public:
    std::optional<QVariant> value(const QString& key) const override { return m_store.value(key); }
    void setValue(const QString& key, const QVariant& value) override
    {
        // Counted before forwarding and without comparing values, so every call counts, even one
        // that writes an unchanged value; remove() is not counted.
        ++writes;
        m_store.setValue(key, value);
    }
    void remove(const QString& key) override { m_store.remove(key); }
    QStringList keys() const override { return m_store.keys(); }

    // The write-count test reads this after each savePreferences() to tell whether the model
    // reached the store or skipped the write.
    int writes = 0;

private:
    InMemorySettingsStore m_store;
};

// Token i is followed by a newline when i is even and a space when odd, so words(3) is "w0\nw1
// w2\n". The word count therefore depends on splitting at any whitespace.
QString words(int count)
{
    QString text;
    for (int i = 0; i < count; ++i)
        text += QStringLiteral("w%1").arg(i) + (i % 2 ? QStringLiteral(" ") : QStringLiteral("\n"));
    return text;
}

// Produces the bytes an earlier session would have left, so a test can plant them in the settings
// before loading.
QByteArray storedRecord(const TeleprompterState& state, double wordsPerMinute)
{
    return JsonWriter::encode(KavroPrompterModel::Saved { state, wordsPerMinute });
}

TEST(PrompterModelTest, AFreshModelShowsTheDefaults)
{
    InMemorySettingsStore settings;
    KavroPrompterModel model(settings);
    const TeleprompterState& s = model.state();
    EXPECT_EQ(s.script, QString());
    EXPECT_EQ(s.readingLinePosition, 0.32);
    EXPECT_EQ(s.fontSize, 48);
    EXPECT_EQ(s.speed, 28);
    EXPECT_FALSE(s.isPlaying);
    EXPECT_FALSE(s.mirror);
    EXPECT_EQ(s.lineSpacingScale, 0.3);
    EXPECT_EQ(s.sideMargin, 48);
    EXPECT_EQ(s.restartToken, 0);
    EXPECT_EQ(s.seekToken, 0);
    EXPECT_EQ(s.seekProgress, 0);
    // Both focus lines are optional and unset by default.
    EXPECT_FALSE(s.focusStartLine || s.focusEndLine);
    EXPECT_EQ(model.wordsPerMinute(), 130);
    EXPECT_EQ(model.playheadProgress(), 0);
    EXPECT_EQ(model.measuredHeight(), 0);
    EXPECT_FALSE(model.awaitingSeekProgress());
}

TEST(PrompterModelTest, SpeedFollowsWordsPerMinuteAndMeasuredHeight)
{
    struct Case {
        const char* name;
        QString script;
        double height;
        double wordsPerMinute;
        double speedBefore;
        double speedAfter;
    };
    // The derived speed is words per second times points per word. For 390 words over 3000 pt at
    // 130 wpm that is 130/60 × 3000/390 ≈ 16.67. The kept 16.5 and the replaced 16.95 place the
    // tolerance between 0.17 and 0.28. A one-word script at 400 wpm over 1,000,000 pt would need ≈
    // 6.7 million and is clamped to 2000. 10,000 words over 2 pt at 30 wpm gives 0.0001, raised to
    // 1. No words or a height of 1 leaves the speed as it was.
    const Case cases[] = {
        { "390 words over 3000 pt at 130 wpm", words(390), 3000, 130, 28, 130.0 / 60 * 3000 / 390 },
        { "a difference of 0.17 is kept", words(390), 3000, 130, 16.5, 16.5 },
        { "a difference just above 0.25 is applied", words(390), 3000, 130, 16.95, 130.0 / 60 * 3000 / 390 },
        { "clamped to 2000", QStringLiteral("one"), 1'000'000, 400, 28, 2000 },
        { "clamped to 1", words(10'000), 2, 30, 28, 1 },
        { "empty script", QString(), 3000, 130, 28, 28 },
        { "blank script", QStringLiteral(" \n\t "), 3000, 130, 28, 28 },
        { "height not measured", words(390), 1, 130, 28, 28 },
        { "a speed that is not a number is replaced", words(390), 3000, 130, kNaN, 130.0 / 60 * 3000 / 390 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InMemorySettingsStore settings;
        KavroPrompterModel model(settings);
        // The script is set first because a new script forgets the measured height; setting it
        // after setMeasuredHeight would leave a height of 0.
        model.setScript(c.script);
        TeleprompterState state = model.state();
        state.speed = c.speedBefore;
        model.setState(state);
        model.setWordsPerMinute(c.wordsPerMinute);
        model.setMeasuredHeight(c.height);
        model.syncSpeedToWordsPerMinute();
        EXPECT_DOUBLE_EQ(model.state().speed, c.speedAfter);
    }
}

TEST(PrompterModelTest, LoadingTakesTheAppearanceButNeverTheScriptOrPlayState)
{
    // The stored record carries a script and a playing flag so the test can show that loading
    // drops both while keeping the appearance fields.
    TeleprompterState stored = KavroPrompterModel::defaultState();
    stored.fontSize = 72;
    stored.mirror = true;
    stored.focusStartLine = 2;
    stored.script = QStringLiteral("left over");
    stored.isPlaying = true;

    struct Case {
        const char* name;
        std::optional<QByteArray> data;
        double fontSize;
        double wordsPerMinute;
    };
    // Words per minute is clamped on load to 30..400. A record that is absent, truncated, not an
    // object, or lacks the words-per-minute field leaves the defaults of 48 pt and 130 wpm.
    const Case cases[] = {
        { "stored record", storedRecord(stored, 200), 72, 200 },
        { "10 wpm loads as 30", storedRecord(stored, 10), 72, 30 },
        { "1000 wpm loads as 400", storedRecord(stored, 1000), 72, 400 },
        { "nothing stored", std::nullopt, 48, 130 },
        { "corrupt bytes", QByteArrayLiteral("{\"state\":{\"scr"), 48, 130 },
        { "no words per minute", QByteArrayLiteral("{\"state\":") + JsonWriter::encode(stored) + "}", 48, 130 },
        { "not an object", QByteArrayLiteral("[1,2]"), 48, 130 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InMemorySettingsStore settings;
        if (c.data)
            settings.setData(QStringLiteral("KavroVrel.prompter.") + accountKey(kAccount), *c.data);
        KavroPrompterModel model(settings);
        // Script, height, playhead and an awaited seek are set before loading so the assertions
        // can show that loading clears every one of them.
        model.setScript(QStringLiteral("current script"));
        model.applyRemoteProgress(0.4, 900);
        model.seek(0.6);

        // Records script and play flag at each emission, so the order of the intermediate states
        // loading passes through can be checked.
        QList<std::pair<QString, bool>> changes;
        QObject::connect(&model, &KavroPrompterModel::stateChanged,
                         [&] { changes.append({ model.state().script, model.state().isPlaying }); });
        model.loadPreferences(kAccount);

        EXPECT_EQ(model.state().script, QString());
        EXPECT_FALSE(model.state().isPlaying);
        EXPECT_EQ(model.state().fontSize, c.fontSize);
        EXPECT_EQ(model.wordsPerMinute(), c.wordsPerMinute);
        EXPECT_EQ(model.measuredHeight(), 0);
        EXPECT_EQ(model.playheadProgress(), 0);
        EXPECT_FALSE(model.awaitingSeekProgress());
        EXPECT_FALSE(model.savedPreferences());
        if (c.fontSize == 72) {
            EXPECT_TRUE(model.state().mirror);
            EXPECT_EQ(model.state().focusStartLine, 2);
            // The stored state, then without its script, then paused.
            const QList<std::pair<QString, bool>> expected
                = { { QStringLiteral("left over"), true }, { QString(), true }, { QString(), false } };
            EXPECT_EQ(changes, expected);
        }
    }

    // A record exists for kAccount, yet loading with no account still yields the defaults and
    // leaves no account key.
    InMemorySettingsStore settings;
    settings.setData(QStringLiteral("KavroVrel.prompter.") + accountKey(kAccount), storedRecord(stored, 200));
    KavroPrompterModel model(settings);
    model.loadPreferences(std::nullopt);
    EXPECT_EQ(model.state(), KavroPrompterModel::defaultState());
    EXPECT_FALSE(model.accountKey());
}

TEST(PrompterModelTest, OnlyAppearanceChangesAreWritten)
{
    CountingSettingsStore settings;
    KavroPrompterModel model(settings);
    // Without a loaded account there is no key to write under.
    model.savePreferences(); // no account: nothing
    EXPECT_EQ(settings.writes, 0);

    model.loadPreferences(kAccount);
    model.setScript(QStringLiteral("three word script"));
    model.applyRemoteProgress(0, 500); // derives the speed, which is stored
    // A load clears savedPreferences(), so the next save writes even when nothing it stores has
    // changed since the load.
    model.savePreferences();           // the first save after a load always writes
    EXPECT_EQ(settings.writes, 1);

    struct Step {
        const char* name;
        std::function<void()> change;
        int writes;
    };
    // The writes column is cumulative. Playback, restart, seek and script changes leave it at 1
    // because none of them is stored. Repeating font size 60 and passing NaN for words per minute
    // change nothing stored, so those saves are skipped.
    const Step steps[] = {
        { "play", [&] { model.togglePlayback(); }, 1 },
        { "restart", [&] { model.restart(); }, 1 },
        { "seek", [&] { model.seek(0.7); }, 1 },
        { "script", [&] { model.setScript(QStringLiteral("another script here")); }, 1 },
        { "font size", [&] { TeleprompterState s = model.state(); s.fontSize = 60; model.setState(s); }, 2 },
        { "font size again", [&] { TeleprompterState s = model.state(); s.fontSize = 60; model.setState(s); }, 2 },
        { "words per minute", [&] { model.setWordsPerMinute(150); }, 3 },
        { "not a number", [&] { model.setWordsPerMinute(kNaN); }, 3 },
        { "a number again", [&] { model.setWordsPerMinute(151); }, 4 },
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        model.savePreferences();
        EXPECT_EQ(settings.writes, step.writes);
    }
}

TEST(PrompterModelTest, PreferencesRoundTripThroughTheSettingsFile)
{
    // The store writes a real INI file in a temporary folder, so the record is read back from disk
    // by a second store rather than from memory.
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString file = folder.filePath(QStringLiteral("KavroVrel.conf"));
    const QString key = QStringLiteral("KavroVrel.prompter.") + accountKey(kAccount);
    {
        IniSettingsStore settings(file);
        KavroPrompterModel model(settings);
        model.loadPreferences(kAccount);
        // Script, play state, restart, seek and height are all set here so the file can be checked
        // to hold none of them.
        model.setScript(QStringLiteral("never stored"));
        model.togglePlayback();
        model.applyRemoteProgress(0.3, 800);
        model.seek(0.5);
        TeleprompterState s = model.state();
        s.fontSize = 96;
        s.sideMargin = 12;
        s.focusEndLine = 7;
        model.setState(s);
        model.setWordsPerMinute(175);
        model.savePreferences();
        // sync() flushes to the file before this store is destroyed; the later store opens the
        // same path and sees only what reached disk.
        ASSERT_TRUE(settings.sync());
    }
    IniSettingsStore reread(file);
    const std::optional<QByteArray> data = reread.data(key);
    ASSERT_TRUE(data);
    const nlohmann::json json = JsonReader::parse(*data);
    // Exactly two top-level keys, the state and words per minute; the state's script, play flag,
    // tokens and seek progress are written as empty, false and zero.
    EXPECT_EQ(json.size(), 2u);
    EXPECT_EQ(json.at("wordsPerMinute"), 175);
    const nlohmann::json& state = json.at("state");
    EXPECT_EQ(state.at("script"), "");
    EXPECT_EQ(state.at("isPlaying"), false);
    EXPECT_EQ(state.at("restartToken"), 0);
    EXPECT_EQ(state.at("seekToken"), 0);
    EXPECT_EQ(state.at("seekProgress"), 0);
    EXPECT_EQ(state.at("fontSize"), 96);

    KavroPrompterModel model(reread);
    model.loadPreferences(kAccount);
    EXPECT_EQ(model.state().fontSize, 96);
    EXPECT_EQ(model.state().sideMargin, 12);
    EXPECT_EQ(model.state().focusEndLine, 7);
    EXPECT_EQ(model.wordsPerMinute(), 175);
    // The other account has no record, so loading it brings the default font size back.
    model.loadPreferences(QStringLiteral("another account"));
    EXPECT_EQ(model.state().fontSize, 48);
}

TEST(PrompterModelTest, SeeksWaitForAMatchingPlayheadReport)
{
    InMemorySettingsStore settings;
    KavroPrompterModel model(settings);
    model.setScript(words(100));
    // Comparing the optional with 0.0 passes only when it holds 0, meaning a new script waits for
    // a report from the top.
    EXPECT_EQ(model.awaitingSeekProgress(), 0.0); // a new script waits for the top
    model.applyRemoteProgress(0.3, 1000);          // a report from before the new script
    EXPECT_EQ(model.playheadProgress(), 0);
    EXPECT_EQ(model.measuredHeight(), 1000);
    model.applyRemoteProgress(0, 1000);
    EXPECT_FALSE(model.awaitingSeekProgress());

    // Accepted because a height was measured. It pauses, bumps seekToken from 0 to 1, and awaits
    // 0.5.
    ASSERT_TRUE(model.seek(0.5));
    EXPECT_FALSE(model.state().isPlaying);
    EXPECT_EQ(model.state().seekToken, 1);
    EXPECT_EQ(model.state().seekProgress, 0.5);
    // 0.49 is 0.01 away from the awaited 0.5, outside the tolerance. The height is taken, but the
    // playhead stays at the seek target.
    model.applyRemoteProgress(0.49, 2000);
    EXPECT_EQ(model.measuredHeight(), 2000);
    EXPECT_EQ(model.playheadProgress(), 0.5);
    EXPECT_EQ(model.awaitingSeekProgress(), 0.5);
    // Progress outside 0..1 or NaN, and a height of 1 or NaN, make the whole report ignored,
    // including its height.
    for (const auto& [progress, height] : { std::pair { 1.5, 900.0 }, { -0.1, 900.0 }, { kNaN, 900.0 },
                                             { 0.5, 1.0 }, { 0.5, kNaN } }) {
        model.applyRemoteProgress(progress, height); // dropped whole
        EXPECT_EQ(model.measuredHeight(), 2000);
    }
    // 5e-7 from 0.5 counts as a match: the wait ends and the playhead takes the reported value,
    // not the target.
    model.applyRemoteProgress(0.4999995, 2000);
    EXPECT_FALSE(model.awaitingSeekProgress());
    EXPECT_EQ(model.playheadProgress(), 0.4999995);
    model.applyRemoteProgress(0.52, 2000); // no seek awaited: every report moves the playhead
    EXPECT_EQ(model.playheadProgress(), 0.52);

    // Starting playback gives up an awaited seek.
    model.seek(0.8);
    model.togglePlayback();
    EXPECT_TRUE(model.state().isPlaying);
    EXPECT_FALSE(model.awaitingSeekProgress());
    model.togglePlayback();
    EXPECT_FALSE(model.state().isPlaying);
}

TEST(PrompterModelTest, RestartAwaitsTheTopOnlyWhilePaused)
{
    for (const bool playing : { true, false }) {
        SCOPED_TRACE(playing);
        InMemorySettingsStore settings;
        KavroPrompterModel model(settings);
        model.setScript(words(10));
        // The report at 0 ends the wait that setScript started, which lets the report at 0.6 move
        // the playhead so the restart has something to reset.
        model.applyRemoteProgress(0, 500);
        model.applyRemoteProgress(0.6, 500);
        if (playing)
            model.togglePlayback();
        const qint64 token = model.state().restartToken;
        EXPECT_EQ(model.restart(), playing);
        EXPECT_EQ(model.state().isPlaying, playing);
        EXPECT_EQ(model.state().restartToken, token + 1);
        EXPECT_EQ(model.state().seekProgress, 0);
        EXPECT_EQ(model.playheadProgress(), 0);
        // restart() returns the play state; a playing restart awaits nothing, while a paused one
        // awaits a report from the top.
        EXPECT_EQ(model.awaitingSeekProgress(), playing ? std::nullopt : std::optional<double>(0.0));
    }
}

TEST(PrompterModelTest, ScrollMovesAndPausesOnlyWithAMeasuredHeight)
{
    InMemorySettingsStore settings;
    KavroPrompterModel model(settings);
    model.setScript(words(50));
    // Starting playback drops the wait for the top that setScript began, so the later report of
    // 0.9 moves the playhead.
    model.togglePlayback();

    // Height 0 (nothing reported yet): refused, nothing changes.
    int changes = 0;
    QObject::connect(&model, &KavroPrompterModel::changed, [&] { ++changes; });
    const TeleprompterState before = model.state();
    const KavroPrompterModel::ScrollResult refused = model.scroll(300);
    EXPECT_FALSE(refused.accepted);
    EXPECT_EQ(refused.progress, 0);
    EXPECT_FALSE(model.seek(0.5));
    EXPECT_EQ(model.state(), before);
    EXPECT_EQ(changes, 0);

    // From playhead 0.9 with height 1000, scroll(300) gives 0.9 + 300/1000 = 1.2, clamped to 1.
    // Like a seek, it pauses, bumps seekToken and awaits 1.0.
    model.applyRemoteProgress(0.9, 1000);
    EXPECT_FALSE(model.scroll(kNaN).accepted);
    // Seeks outside 0..1 are refused, as are non-finite scroll distances.
    EXPECT_FALSE(model.seek(1.01));
    const KavroPrompterModel::ScrollResult result = model.scroll(300);
    EXPECT_TRUE(result.accepted);
    EXPECT_EQ(result.progress, 1);
    EXPECT_FALSE(model.state().isPlaying);
    EXPECT_EQ(model.state().seekToken, before.seekToken + 1);
    EXPECT_EQ(model.state().seekProgress, 1);
    EXPECT_EQ(model.playheadProgress(), 1);
    EXPECT_EQ(model.awaitingSeekProgress(), 1.0);
}

TEST(PrompterModelTest, ANewScriptStartsPausedAtTheTopAndForgetsTheHeight)
{
    InMemorySettingsStore settings;
    KavroPrompterModel model(settings);
    model.setScript(words(20));
    model.applyRemoteProgress(0, 700);
    model.seek(0.4);
    model.togglePlayback();
    TeleprompterState before = model.state();

    model.setScript(QStringLiteral("another script"));
    EXPECT_EQ(model.state().script, QStringLiteral("another script"));
    EXPECT_FALSE(model.state().isPlaying);
    EXPECT_EQ(model.state().restartToken, before.restartToken + 1);
    // A new script is a restart, not a seek, so only the restart token moves.
    EXPECT_EQ(model.state().seekToken, before.seekToken);
    EXPECT_EQ(model.state().seekProgress, 0);
    EXPECT_EQ(model.measuredHeight(), 0);
    EXPECT_EQ(model.playheadProgress(), 0);
    EXPECT_EQ(model.awaitingSeekProgress(), 0.0);

    // Tokens come from other devices too; one at the largest value wraps
    // instead of overflowing.
    before = model.state();
    before.restartToken = std::numeric_limits<qint64>::max();
    before.seekToken = std::numeric_limits<qint64>::max();
    model.setState(before);
    model.restart();
    // Gives the model a measured height, which seek() needs; 0 also matches the top awaited after
    // the paused restart.
    model.applyRemoteProgress(0, 700);
    model.seek(0.2);
    // Both tokens, bumped from the largest qint64, wrap to 0 rather than to the most negative
    // value.
    EXPECT_EQ(model.state().restartToken, 0);
    EXPECT_EQ(model.state().seekToken, 0);
}

} // namespace
} // namespace kavro
