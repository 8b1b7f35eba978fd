/*
 * Checks each prompter slider's static mapping between its integer position, its model value and
 * its label text. Then, on a live model backed by an in-memory settings store, it checks two
 * things: moving one control writes exactly one field once, and a state arriving through the model
 * moves the controls without writing anything back. Positions run from 0 to kSliderSteps. value()
 * and position() round-trip over that range, and position() clamps values outside it.
 */
#include "coordination/ui/KavroPrompterControls.h"

#include "coordination/KavroPrompterModel.h"
#include "platform/SettingsStore.h"

#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QLabel>
#include <QtWidgets/QSlider>
#include <QtTest/QSignalSpy>
#include <gtest/gtest.h>

namespace kavro {
namespace {

using Slider = KavroPrompterControls::Slider;

TEST(PrompterControlsTest, ValueTextsTruncateWholeNumbers)
{
    struct Case {
        Slider slider;
        double value;
        const char* text;
    };
    const Case cases[] = {
        { Slider::wordsPerMinute, 130.9, "130 wpm" },
        { Slider::wordsPerMinute, 30, "30 wpm" },
        { Slider::readingLine, 0.05, "5% from top" },
        { Slider::readingLine, 0.29, "29% from top" }, // 0.29 × 100 is 28.999… in binary
        { Slider::readingLine, 0.299, "29% from top" },
        { Slider::readingLine, 0.57, "57% from top" },
        { Slider::textSize, 47.99, "47 pt" },
        { Slider::lineSpacing, 0.3, "0.30×" },
        { Slider::lineSpacing, 1.5, "1.50×" },
        { Slider::sideMargins, 0.4, "0 pt" },
        { Slider::sideMargins, 240, "240 pt" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(KavroPrompterControls::valueText(c.slider, c.value), QString::fromUtf8(c.text));
    }
}

// Position 5000 lands on the midpoint of every range, so under a linear map kSliderSteps is 10000.
// For words per minute, 30 to 400, that midpoint is 215.
TEST(PrompterControlsTest, SlidersMapTheirRangesLinearly)
{
    struct Case {
        Slider slider;
        double minimum, maximum;
    };
    const Case cases[] = { { Slider::wordsPerMinute, 30, 400 }, { Slider::readingLine, 0.05, 0.9 },
                           { Slider::textSize, 18, 180 }, { Slider::lineSpacing, 0, 1.5 },
                           { Slider::sideMargins, 0, 240 } };
    for (const Case& c : cases) {
        SCOPED_TRACE(KavroPrompterControls::label(c.slider).toStdString());
        // Exact equality here, not the near-equal form, because position 0 must give the minimum
        // exactly.
        EXPECT_EQ(KavroPrompterControls::value(c.slider, 0), c.minimum);
        EXPECT_DOUBLE_EQ(KavroPrompterControls::value(c.slider, KavroPrompterControls::kSliderSteps), c.maximum);
        EXPECT_DOUBLE_EQ(KavroPrompterControls::value(c.slider, 5000), (c.minimum + c.maximum) / 2);
        // Values 100 beyond either end clamp to position 0 or kSliderSteps instead of leaving the
        // slider's range.
        EXPECT_EQ(KavroPrompterControls::position(c.slider, c.minimum - 100), 0);
        EXPECT_EQ(KavroPrompterControls::position(c.slider, c.maximum + 100), KavroPrompterControls::kSliderSteps);
        // Interior positions, including one step below the end, must come back as the same
        // integer, so position() cannot lose a step to rounding.
        for (int position : { 1, 777, 9999 })
            EXPECT_EQ(KavroPrompterControls::position(c.slider, KavroPrompterControls::value(c.slider, position)),
                      position);
    }
}

// Members are built in declaration order, which the references need: the model takes the settings
// store and the controls take the model.
class PrompterControlsFixture : public ::testing::Test {
protected:
    InMemorySettingsStore settings;
    KavroPrompterModel model{ settings };
    KavroPrompterControls controls{ model };
};

TEST_F(PrompterControlsFixture, EachControlWritesItsOneFieldOnce)
{
    const TeleprompterState before = model.state();
    struct Case {
        Slider slider;
        std::function<double(const TeleprompterState&)> field;
    };
    const Case cases[] = {
        { Slider::readingLine, [](const TeleprompterState& s) { return s.readingLinePosition; } },
        { Slider::textSize, [](const TeleprompterState& s) { return s.fontSize; } },
        { Slider::lineSpacing, [](const TeleprompterState& s) { return s.lineSpacingScale; } },
        { Slider::sideMargins, [](const TeleprompterState& s) { return s.sideMargin; } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(KavroPrompterControls::label(c.slider).toStdString());
        // A fresh spy per case, so each count covers only this slider's move.
        QSignalSpy states(&model, &KavroPrompterModel::stateChanged);
        const TeleprompterState previous = model.state();
        // 2500 is a quarter of the range. For the reading line that is 0.05 + 0.25 × 0.85 =
        // 0.2625.
        controls.slider(c.slider)->setValue(2500);
        EXPECT_EQ(states.count(), 1);
        EXPECT_DOUBLE_EQ(c.field(model.state()), KavroPrompterControls::value(c.slider, 2500));
        // Nothing else moved, and the slider stayed where it was put.
        TeleprompterState expected = previous;
        TeleprompterState actual = model.state();
        const double written = c.field(actual);
        // The slider keeps 2500 rather than snapping to the position of the stored value, and the
        // label shows the text of the stored value.
        EXPECT_EQ(controls.slider(c.slider)->value(), 2500);
        EXPECT_EQ(controls.valueLabel(c.slider)->text(), KavroPrompterControls::valueText(c.slider, written));
        // Zeroing the four slider-driven fields on both copies leaves every other field to
        // compare, so any stray write outside these four fails the equality. The written field was
        // already checked against value().
        actual.readingLinePosition = expected.readingLinePosition = 0;
        actual.fontSize = expected.fontSize = 0;
        actual.lineSpacingScale = expected.lineSpacingScale = 0;
        actual.sideMargin = expected.sideMargin = 0;
        EXPECT_EQ(actual, expected);
    }
    EXPECT_EQ(model.state().script, before.script);

    // Pace is not part of the state: it has its own signal and accessor, so it is checked outside
    // the loop. Position 5000 gives (30 + 400) / 2 = 215.
    QSignalSpy pace(&model, &KavroPrompterModel::wordsPerMinuteChanged);
    controls.slider(Slider::wordsPerMinute)->setValue(5000);
    EXPECT_EQ(pace.count(), 1);
    EXPECT_DOUBLE_EQ(model.wordsPerMinute(), 215);
    EXPECT_EQ(controls.valueLabel(Slider::wordsPerMinute)->text(), QStringLiteral("215 wpm"));

    QSignalSpy states(&model, &KavroPrompterModel::stateChanged);
    // One click on the mirror switch turns it on from the fixture's default and emits a single
    // state change.
    controls.mirrorSwitch()->click();
    EXPECT_EQ(states.count(), 1);
    EXPECT_TRUE(model.state().mirror);
}

TEST_F(PrompterControlsFixture, AStateFromElsewhereMovesTheControlsAndWritesNothing)
{
    TeleprompterState arriving = model.state();
    arriving.readingLinePosition = 0.29;
    arriving.fontSize = 120.5;
    arriving.lineSpacingScale = 0.75;
    arriving.sideMargin = 300; // outside the slider's range: shown as it is, not clamped back
    arriving.mirror = true;
    QSignalSpy states(&model, &KavroPrompterModel::stateChanged);
    QSignalSpy pace(&model, &KavroPrompterModel::wordsPerMinuteChanged);
    // setState and setWordsPerMinute each emit once. If the controls wrote their values back, a
    // count would exceed one or the state would differ from arriving.
    model.setState(arriving);
    model.setWordsPerMinute(130.9);
    EXPECT_EQ(states.count(), 1);
    EXPECT_EQ(pace.count(), 1);
    EXPECT_EQ(model.state(), arriving);

    // The reading line uses position() rather than a literal because 0.29 need not land on a whole
    // step. Line spacing 0.75 is the midpoint of 0 to 1.5, so exactly 5000.
    EXPECT_EQ(controls.slider(Slider::readingLine)->value(), KavroPrompterControls::position(Slider::readingLine, 0.29));
    EXPECT_EQ(controls.slider(Slider::lineSpacing)->value(), 5000);
    EXPECT_EQ(controls.slider(Slider::sideMargins)->value(), KavroPrompterControls::kSliderSteps);
    EXPECT_EQ(controls.valueLabel(Slider::readingLine)->text(), QStringLiteral("29% from top"));
    // 120.5 shows as 120 pt by the same truncation that turns 130.9 into 130 wpm.
    EXPECT_EQ(controls.valueLabel(Slider::textSize)->text(), QStringLiteral("120 pt"));
    EXPECT_EQ(controls.valueLabel(Slider::sideMargins)->text(), QStringLiteral("300 pt"));
    EXPECT_EQ(controls.valueLabel(Slider::wordsPerMinute)->text(), QStringLiteral("130 wpm"));
    EXPECT_TRUE(controls.mirrorSwitch()->isChecked());
}

} // namespace
} // namespace kavro
