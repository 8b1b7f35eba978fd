// The pacing and auto-edit settings panel and its sheet, offscreen, over a
// loaded editor with an engine that answers from the test.
#include "editor/tests/EditTestSupport.h"

#include "editor/ui/KavroAutoEditSettingsPanel.h"
#include "editor/ui/KavroEditView.h"
#include "style/GuidedPrimaryButton.h"
#include "style/KavroDisclosure.h"
#include "style/KavroSymbols.h"

#include <QtTest/QTest>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QDialog>
#include <QtWidgets/QLabel>
#include <QtWidgets/QSlider>
#include <QtWidgets/QToolButton>
#include <qcoro/qcorotimer.h>

namespace kavro {
namespace {

using namespace edittest;
using Panel = KavroAutoEditSettingsPanel;

// Fixture whose model() wires an auto-edit engine to the test: the engine bumps runs on every
// request and keeps waiting while hold is true, so a test can see the model busy and then let the
// run finish by clearing hold.
class AutoEditSettingsViewTest : public ::testing::Test, public EditFixture {
protected:
    // Calls Original::shared() once for the whole suite, so its first use happens before any test
    // body runs rather than inside one.
    static void SetUpTestSuite() { Original::shared(); }

    // Makes a fresh project and a model for it. The word lookup answers with an empty optional for
    // any arguments, and the engine answers with the result built below.
    std::unique_ptr<KavroEditModel> model()
    {
        const QUuid id = makeProject();
        return makeModel(
            id, [](auto&&...) { return std::optional<QList<PhoneAutoEditWord>>(); },
            [this](KavroAutoEditRequest) -> QCoro::Task<PhoneAutoEditResult> {
                ++runs;
                // Polls every 5 ms instead of returning, so the run stays in progress until the
                // test sets hold back to false.
                while (hold)
                    co_await QCoro::sleepFor(std::chrono::milliseconds(5));
                // The answer is one clip, id 1, running to the end of the shared original and
                // marked keep, which is enough for the model to build its timeline.
                PhoneAutoEditResult result;
                PhoneAutoEditClip clip;
                clip.id = 1;
                clip.end = Original::shared().duration;
                clip.verdict = QStringLiteral("keep");
                result.clips = {clip};
                co_return result;
            });
    }

    // Starts the model's load through appeared() and waits, with the long limit, until the model
    // is neither loading nor busy.
    static void load(KavroEditModel& model)
    {
        model.appeared();
        WAIT_UNTIL_FOR(!model.isLoading() && !model.isBusy(), 60000);
    }

    // Looks a widget up by object name. A missing one fails the current test with the name in the
    // message and yields nullptr.
    template <typename T = QWidget>
    static T* child(const QWidget& in, const QString& name)
    {
        T* found = in.findChild<T*>(name);
        EXPECT_NE(found, nullptr) << name.toStdString();
        return found;
    }

    // Number of engine requests so far; tests wait on it to know a run has reached the engine.
    int runs = 0;
    // While true, the engine's coroutine keeps sleeping and holds the model busy.
    bool hold = false;
};

TEST_F(AutoEditSettingsViewTest, ThePanelMirrorsAndWritesThePacingSettings)
{
    auto edit = model();
    Panel panel(*edit);
    panel.resize(420, 700);
    panel.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
    auto* run = child<GuidedPrimaryButton>(panel, QStringLiteral("runAutoEdit"));
    // Before the load: no analysis, nothing to run.
    EXPECT_FALSE(run->isEnabled());
    EXPECT_EQ(run->label().title, QStringLiteral("Run auto edit"));
    EXPECT_EQ(run->label().symbol, std::optional<QString>(QStringLiteral("wand.and.stars")));
    // The symbol name the button carries must also be one the symbol set holds.
    EXPECT_TRUE(hasKavroSymbol(QStringLiteral("wand.and.stars")));
    load(*edit);
    EXPECT_TRUE(run->isEnabled());

    // Natural, collapsed: the automatic text under the group, no sliders.
    EXPECT_TRUE(child<QAbstractButton>(panel, QStringLiteral("pacing:natural"))->isChecked());
    EXPECT_EQ(child<QWidget>(panel, QStringLiteral("pausePacing"))->accessibleName(), QStringLiteral("Pause pacing"));
    EXPECT_EQ(child<QLabel>(panel, QStringLiteral("pacingDescription"))->text(),
              Panel::description(KavroPausePacing::natural));
    // The disclosure starts collapsed. Clicking its title shows the group and sets the model's
    // settingsExpanded; under Natural the group shows the automatic label rather than the custom
    // sliders.
    auto* advanced = child<KavroDisclosure>(panel, QStringLiteral("advancedPacing"));
    EXPECT_EQ(advanced->titleButton()->text(), QStringLiteral("Advanced pacing"));
    EXPECT_FALSE(advanced->content()->isVisible());
    advanced->titleButton()->click();
    EXPECT_TRUE(edit->settingsExpanded());
    EXPECT_TRUE(child<QLabel>(panel, QStringLiteral("automaticPacing"))->isVisible());
    EXPECT_FALSE(child<QWidget>(panel, QStringLiteral("customPacing"))->isVisible());

    // Tight, then Custom: the three controls with their values.
    child<QAbstractButton>(panel, QStringLiteral("pacing:tight"))->click();
    EXPECT_EQ(edit->pausePacing(), KavroPausePacing::tight);
    EXPECT_EQ(child<QLabel>(panel, QStringLiteral("pacingDescription"))->text(),
              QStringLiteral("A quicker pace with shorter pauses between words."));
    // Clicking the title again collapses the group, yet choosing Custom below reopens it and
    // writes custom into the stored project.
    advanced->titleButton()->click();
    EXPECT_FALSE(edit->settingsExpanded());
    child<QAbstractButton>(panel, QStringLiteral("pacing:custom"))->click();
    EXPECT_EQ(store.project(edit->projectID())->pausePacing, std::optional(KavroPausePacing::custom));
    EXPECT_TRUE(advanced->content()->isVisible());
    EXPECT_TRUE(child<QWidget>(panel, QStringLiteral("customPacing"))->isVisible());
    EXPECT_FALSE(child<QLabel>(panel, QStringLiteral("automaticPacing"))->isVisible());

    // One row per slider: the object-name stem, the accessible name, the slider range, the step to
    // move to, a getter for the model's value, the value that step must give, and the text its
    // readout must show.
    struct Control {
        const char* name;
        const char* accessible;
        int minimum, maximum, moveTo;
        std::function<double()> stored;
        double expected;
        const char* text;
    };
    // Steps map to values by a factor per slider. On quietAudioLevel −34 gives −34 dB; on
    // shortestPause 8 gives 8 × 0.05 = 0.40 s; on roomAroundWords 6 gives 6 × 0.01 = 0.06 s.
    const Control controls[] = {
        {"quietAudioLevel", "Quiet audio level in decibels", -60, 0, -34,
         [&] { return double(edit->thresholdDB()); }, -34, "-34 dBFS"},
        {"shortestPause", "Shortest pause to trim in seconds", 1, 100, 8, [&] { return edit->minimumSilence(); }, 0.4,
         "0.40 s"},
        {"roomAroundWords", "Room around words in seconds", 0, 50, 6, [&] { return edit->clipPadding(); }, 0.06,
         "0.06 s"},
    };
    for (const Control& c : controls) {
        SCOPED_TRACE(c.name);
        // Each slider is named stem + Slider and its readout stem + Value.
        auto* slider = child<QSlider>(panel, QString::fromLatin1(c.name) + QStringLiteral("Slider"));
        EXPECT_EQ(slider->accessibleName(), QString::fromLatin1(c.accessible));
        EXPECT_EQ(slider->minimum(), c.minimum);
        EXPECT_EQ(slider->maximum(), c.maximum);
        EXPECT_GE(slider->height(), Panel::sliderMinimumHeight);
        // Moving the slider writes to the model at once, which the getter and the readout text
        // then confirm.
        slider->setValue(c.moveTo);
        EXPECT_EQ(c.stored(), c.expected);
        EXPECT_EQ(child<QLabel>(panel, QString::fromLatin1(c.name) + QStringLiteral("Value"))->text(),
                  QString::fromLatin1(c.text));
    }
    // The sliders wrote through to the store: the project's sanitized preferences equal the
    // model's current settings.
    EXPECT_EQ(store.project(edit->projectID())->editPreferences().sanitized(), edit->currentSettings());
    // A value set elsewhere moves the slider to its step.
    edit->setMinimumSilence(1.25);
    // 1.25 s divided by shortestPause's 0.05 s step gives slider step 25.
    EXPECT_EQ(child<QSlider>(panel, QStringLiteral("shortestPauseSlider"))->value(), 25);
    EXPECT_EQ(child<QLabel>(panel, QStringLiteral("shortestPauseValue"))->text(), QStringLiteral("1.25 s"));

    // Leaving Custom keeps the group open.
    child<QAbstractButton>(panel, QStringLiteral("pacing:natural"))->click();
    EXPECT_TRUE(advanced->content()->isVisible());

    // While a run is busy the panel's controls are disabled, not the place
    // under the run where its progress and fallback show; afterwards the
    // title says "again".
    const auto controlsEnabled = [&] {
        QList<bool> enabled;
        for (const char* name : {"pacing:natural", "quietAudioLevelSlider", "advancedPacing", "runAutoEdit"})
            enabled.append(child<QWidget>(panel, QString::fromLatin1(name))->isEnabled());
        return enabled;
    };
    // With hold set, the run parks in the engine. runs == 1 proves it started, so the four
    // controls are checked mid-run while runFollowUp stays enabled.
    hold = true;
    run->click();
    WAIT_UNTIL(runs == 1);
    EXPECT_EQ(controlsEnabled(), QList<bool>(4, false));
    EXPECT_TRUE(panel.runFollowUp()->isEnabled());
    // Releasing hold lets the engine return. Once the model is idle the controls come back and the
    // title gains the word again.
    hold = false;
    WAIT_UNTIL(!edit->isBusy());
    EXPECT_EQ(controlsEnabled(), QList<bool>(4, true));
    EXPECT_EQ(run->label().title, QStringLiteral("Run auto edit again"));
}

TEST_F(AutoEditSettingsViewTest, TheSheetClosesWithDoneAndWhenARunStarts)
{
    // The view takes ownership of the model, and the test reaches it only through view.model().
    KavroEditView view(model());
    view.resize(800, 600);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    WAIT_UNTIL_FOR(!view.model().isLoading() && !view.model().isBusy(), 60000);

    // The sheet appears after the model flag changes, not at once, hence the wait before fetching
    // it.
    view.model().setAutoEditSettingsShown(true);
    WAIT_UNTIL(view.sheet(KavroEditView::Sheet::autoEditSettings));
    QDialog* sheet = view.sheet(KavroEditView::Sheet::autoEditSettings);
    EXPECT_EQ(sheet->windowTitle(), QStringLiteral("Pacing & rerun"));
    ASSERT_NE(sheet->findChild<Panel*>(), nullptr);
    auto* done = child<QAbstractButton>(*sheet, QStringLiteral("settingsDone"));
    EXPECT_EQ(done->text(), QStringLiteral("Done"));
    // Done clears the model flag at once, while the dialog itself goes away later.
    done->click();
    EXPECT_FALSE(view.model().showAutoEditSettings());
    WAIT_UNTIL(!view.sheet(KavroEditView::Sheet::autoEditSettings));

    view.model().setAutoEditSettingsShown(true);
    WAIT_UNTIL(view.sheet(KavroEditView::Sheet::autoEditSettings));
    // Run inside the sheet both closes the sheet and starts a run. With hold false the engine
    // answers straight away, so exactly one run happens and it leaves a timeline document.
    child<QAbstractButton>(*view.sheet(KavroEditView::Sheet::autoEditSettings), QStringLiteral("runAutoEdit"))->click();
    EXPECT_FALSE(view.model().showAutoEditSettings());
    WAIT_UNTIL(!view.sheet(KavroEditView::Sheet::autoEditSettings));
    WAIT_UNTIL(!view.model().isBusy());
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(view.model().timelineDocument());
}

} // namespace
} // namespace kavro
