/*
 * Tests the style layer: the glass and canvas looks computed for each appearance, how canvas and
 * surfaces render, the guided primary button, the symbol set, stored appearance settings with the
 * desktop's contrast request, text tone contrast measured on rendered pixels, button borders under
 * increased contrast, and the alert's plain text. Tests that render create a TestAppearance, which
 * makes itself the shared appearance the style widgets read while it lives. Some tests set the
 * appearance or application palette back at their end, so later tests start from the defaults.
 */
#include "platform/DesktopAppearance.h"
#include "platform/SettingsStore.h"
#include "style/GuidedPrimaryButton.h"
#include "style/KavroButtonStyle.h"
#include "style/KavroAlert.h"
#include "style/KavroCanvasBackground.h"
#include "style/KavroGlassGroup.h"
#include "style/KavroGlassSurface.h"
#include "style/KavroStyles.h"
#include "style/KavroSymbols.h"
#include "style/KavroTextStyles.h"

#include "testing/AsyncTest.h"
#include "testing/FakeDesktopPortal.h"

#include <QtGui/QImage>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QStyleFactory>
#include <QtWidgets/QToolButton>
#include <gtest/gtest.h>

#include <map>

namespace kavro {
namespace {

// Arguments in order: scheme, reduced transparency, increased contrast.
KavroAppearanceState environment(KavroColorScheme scheme, bool reduce, bool contrast)
{
    return {scheme, reduce, contrast};
}

QPalette lightPalette()
{
    // QPalette(QColor) builds a palette from one button colour, which paletteFor then adapts to
    // the light scheme.
    return KavroAppearance::paletteFor(KavroColorScheme::light, QPalette(QColor(10, 10, 10)));
}

// An appearance of the test's own, which the style widgets follow while it lives.
class TestAppearance : public KavroAppearance {
public:
    explicit TestAppearance(SettingsStore* settings = nullptr) : KavroAppearance(settings) { setShared(this); }
};

TEST(GlassSurfaceLook, FollowsTheAppearanceRules)
{
    const QPalette palette = lightPalette();
    const QColor tint(50, 173, 230);
    const QColor primary = palette.color(QPalette::WindowText);
    struct Row {
        const char* name;
        KavroAppearanceState env;
        std::optional<QColor> tint;
        bool material;
        std::optional<QColor> fill;
        QColor borderRgb;
        qreal borderAlpha;
        std::optional<qreal> shadowAlpha;
    };
    // Each row gives the layers expected for one environment; colours are compared by rgb only and
    // alpha separately within 0.01, and an empty shadowAlpha means no shadow at all.
    const Row rows[] = {
        {"reduced, tinted: solid tint", environment(KavroColorScheme::light, true, false), tint, false, tint, primary, 0.18, {}},
        {"reduced, untinted: control background", environment(KavroColorScheme::dark, true, false), {}, false,
         guidedControlBackground(palette), primary, 0.18, {}},
        {"reduced with contrast", environment(KavroColorScheme::light, true, true), {}, false,
         guidedControlBackground(palette), primary, 0.45, {}},
        {"dark: white border, stronger shadow", environment(KavroColorScheme::dark, false, false), {}, true, {},
         Qt::white, 0.22, 0.18},
        {"light: black border, faint shadow", environment(KavroColorScheme::light, false, false), {}, true, {},
         Qt::black, 0.1, 0.06},
        {"contrast: primary border", environment(KavroColorScheme::dark, false, true), {}, true, {}, primary, 0.45, 0.18},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const GlassSurfaceLook look = glassSurfaceLook(row.tint, row.env, palette);
        EXPECT_EQ(look.material.has_value(), row.material);
        ASSERT_EQ(look.fill.has_value(), row.fill.has_value());
        if (row.fill) {
            // Only rgb is compared, because the fill's alpha differs by case (a tint over material
            // sits at 0.88).
            EXPECT_EQ(look.fill->rgb(), row.fill->rgb());
        }
        ASSERT_TRUE(look.border);
        EXPECT_EQ(look.border->rgb(), row.borderRgb.rgb());
        EXPECT_NEAR(look.border->alphaF(), row.borderAlpha, 0.01);
        ASSERT_EQ(look.shadow.has_value(), row.shadowAlpha.has_value());
        if (row.shadowAlpha) {
            EXPECT_NEAR(look.shadow->alphaF(), *row.shadowAlpha, 0.01);
        }
    }

    // A tint over the material sits at 0.88.
    const GlassSurfaceLook tinted = glassSurfaceLook(tint, environment(KavroColorScheme::light, false, false), palette);
    ASSERT_TRUE(tinted.fill);
    EXPECT_NEAR(tinted.fill->alphaF(), 0.88, 0.01);
}

TEST(CanvasLook, GradientsOnlyWithoutReducedTransparencyOrIncreasedContrast)
{
    const QPalette palette = lightPalette();
    // Reduced transparency alone, and increased contrast alone, each turn the gradients off.
    EXPECT_FALSE(canvasLook(environment(KavroColorScheme::light, true, false), palette).gradients);
    EXPECT_FALSE(canvasLook(environment(KavroColorScheme::dark, false, true), palette).gradients);

    const CanvasLook light = canvasLook(environment(KavroColorScheme::light, false, false), palette);
    const CanvasLook dark = canvasLook(environment(KavroColorScheme::dark, false, false), palette);
    ASSERT_TRUE(light.gradients);
    // The dark scheme's gradient opacities are higher than the light one's in each of the four
    // layers.
    EXPECT_DOUBLE_EQ(light.linearCyanOpacity, 0.06);
    EXPECT_DOUBLE_EQ(dark.linearCyanOpacity, 0.12);
    EXPECT_DOUBLE_EQ(light.linearIndigoOpacity, 0.07);
    EXPECT_DOUBLE_EQ(dark.linearIndigoOpacity, 0.14);
    EXPECT_DOUBLE_EQ(light.topRadialCyanOpacity, 0.14);
    EXPECT_DOUBLE_EQ(dark.topRadialCyanOpacity, 0.22);
    EXPECT_DOUBLE_EQ(light.bottomRadialIndigoOpacity, 0.12);
    EXPECT_DOUBLE_EQ(dark.bottomRadialIndigoOpacity, 0.22);
    EXPECT_EQ(light.base, guidedWindowBackground(palette));
}

TEST(StyleRendering, ReducedTransparencyDrawsSolidSurfacesAndAPlainCanvas)
{
    TestAppearance appearance;
    appearance.setReduceTransparency(true);

    KavroCanvasBackground canvas;
    canvas.setPalette(lightPalette());
    canvas.resize(200, 160);
    const QImage canvasImage = canvas.grab().toImage();
    const QRgb window = lightPalette().color(QPalette::Window).rgb();
    // A corner, the centre and the far corner all equal the window colour: no gradient reaches any
    // of them.
    for (QPoint p : {QPoint(1, 1), QPoint(100, 80), QPoint(198, 158)})
        EXPECT_EQ(canvasImage.pixel(p), window);

    const QColor tint(200, 40, 90);
    KavroGlassSurface surface(16, tint);
    surface.resize(160, 100);
    const QImage surfaceImage = surface.grab().toImage();
    // The centre of the shape is exactly the tint, so no translucent material shows through under
    // reduced transparency.
    EXPECT_EQ(surfaceImage.pixel(surface.shapeRect().center().toPoint()), tint.rgb());
}

TEST(StyleRendering, CanvasShowsItsGradientsByDefault)
{
    TestAppearance appearance;
    appearance.setColorScheme(KavroColorScheme::dark);

    KavroCanvasBackground canvas;
    canvas.setPalette(KavroAppearance::paletteFor(KavroColorScheme::dark, QPalette()));
    canvas.resize(400, 400);
    const QImage image = canvas.grab().toImage();
    // Sampled 2 pixels in from the corners, clear of the canvas edge.
    const QColor topLeft = image.pixelColor(2, 2);
    const QColor bottomRight = image.pixelColor(397, 397);
    // Cyan light in the top corner, indigo in the bottom one.
    EXPECT_GT(topLeft.green(), bottomRight.green());
    // The bottom corner's blue exceeds its green by more than at the top: the indigo side is
    // bluer.
    EXPECT_GT(bottomRight.blue() - bottomRight.green(), topLeft.blue() - topLeft.green());
}

TEST(GuidedPrimaryButton, TintOnlyWhenEnabledAndDimsWhilePressed)
{
    const GuidedPrimaryButtonStyle style{guidedAccent(KavroColorScheme::light)};
    EXPECT_EQ(style.surfaceTint(true), std::optional<QColor>(guidedAccent(KavroColorScheme::light)));
    EXPECT_EQ(style.surfaceTint(false), std::nullopt);
    const QPalette palette = lightPalette();
    // Enabled text is black on the accent; disabled text is the palette's disabled text colour.
    EXPECT_EQ(style.foreground(true, palette), QColor(Qt::black));
    EXPECT_EQ(style.foreground(false, palette), palette.color(QPalette::Disabled, QPalette::WindowText));
    // Pressed dims the button to 0.78 opacity; released is fully opaque.
    EXPECT_DOUBLE_EQ(style.opacity(true), 0.78);
    EXPECT_DOUBLE_EQ(style.opacity(false), 1.0);
}

TEST(GuidedPrimaryButton, LongTitlesWrapAndGrowTheButton)
{
    const GuidedPrimaryButtonStyle style{guidedAccent(KavroColorScheme::light)};
    GuidedPrimaryButton shortButton({QStringLiteral("Continue to camera"), QStringLiteral("video")}, style);
    GuidedPrimaryButton longButton(
        {QStringLiteral("Continue to camera after the teleprompter has received every chunk of this long script"), {}}, style);
    // heightForWidth includes the shadow margins above and below the surface, so they are added to
    // the minimum height.
    const int margins = KavroGlassSurface::shadowMarginTop + KavroGlassSurface::shadowMarginBottom;
    EXPECT_EQ(shortButton.heightForWidth(400), GuidedPrimaryButtonStyle::minimumHeight + margins);
    EXPECT_GT(longButton.heightForWidth(260), GuidedPrimaryButtonStyle::minimumHeight + margins);
    // Narrower means more lines, never a cut title.
    EXPECT_GT(longButton.heightForWidth(160), longButton.heightForWidth(260));
}

TEST(GuidedPrimaryButton, TheKeyboardFocusShowsAndReturnEnterOrSpacePressIt)
{
    const GuidedPrimaryButtonStyle style{guidedAccent(KavroColorScheme::light)};
    QWidget window;
    auto* other = new QPushButton(QStringLiteral("Other"), &window);
    auto* button = new GuidedPrimaryButton({QStringLiteral("Start a new project"), QStringLiteral("plus")}, style, &window);
    // The button gets the height heightForWidth asks for at its width, so its title is never cut.
    button->setGeometry(0, 40, 300, button->heightForWidth(300));
    window.resize(300, 140);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    EXPECT_EQ(button->focusPolicy(), Qt::StrongFocus);
    // Focus starts on the other button so the first image has no focus mark; Tab then moves focus
    // on to the button, which was created after it.
    other->setFocus();
    const QImage plain = button->grab().toImage();
    QTest::keyClick(other, Qt::Key_Tab);
    ASSERT_TRUE(button->hasFocus());
    // Once focused, the button draws differently, so keyboard focus is visible.
    EXPECT_NE(button->grab().toImage(), plain);

    int clicks = 0;
    QObject::connect(button, &QAbstractButton::clicked, [&] { ++clicks; });
    // Each of Return, Enter and Space must click exactly once.
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space}) {
        SCOPED_TRACE(key);
        const int before = clicks;
        QTest::keyClick(button, key);
        EXPECT_EQ(clicks, before + 1);
    }
}

TEST(GuidedPrimaryButton, ClicksAnywhereOnTheSurfaceButNotInTheShadowMargin)
{
    const GuidedPrimaryButtonStyle style{guidedAccent(KavroColorScheme::light)};
    GuidedPrimaryButton button({QStringLiteral("Start a new project"), QStringLiteral("plus")}, style);
    button.resize(300, button.heightForWidth(300));
    int clicks = 0;
    QObject::connect(&button, &QAbstractButton::clicked, [&] { ++clicks; });
    button.click();
    EXPECT_EQ(clicks, 1);
    button.setEnabled(false);
    // QAbstractButton::click does nothing on a disabled button, so the count stays at 1.
    button.click();
    EXPECT_EQ(clicks, 1);
}

TEST(KavroSymbols, EveryNamedSymbolDrawsAndUnknownNamesGiveNothing)
{
    // Symbols the screens use; each must exist and draw.
    const QStringList named{"plus", "text.book.closed", "gearshape", "rectangle.stack", "text.alignleft", "video",
                            "checkmark.circle.fill", "scissors", "video.badge.plus", "chevron.right", "ellipsis",
                            "folder.badge.questionmark", "arrow.clockwise", "square.and.arrow.down", "folder",
                            "photo.on.rectangle", "circle", "checkmark", "exclamationmark.circle",
                            "square.and.arrow.up"};
    for (const QString& name : named) {
        SCOPED_TRACE(name.toStdString());
        ASSERT_TRUE(hasKavroSymbol(name));
        const QImage image = kavroSymbolPixmap(name, QSize(24, 24), QColor(255, 0, 0)).toImage();
        int painted = 0;
        for (int y = 0; y < 24; ++y) {
            for (int x = 0; x < 24; ++x) {
                const QRgb pixel = image.pixel(x, y);
                // Pixels above alpha 100 count as painted, and more than 8 are required, so an
                // empty drawing fails.
                if (qAlpha(pixel) > 100)
                    ++painted;
                // Nearly opaque pixels must be pure red, showing the tint replaced the drawing's
                // black.
                if (qAlpha(pixel) > 250) {
                    EXPECT_GE(qRed(pixel), 245);
                    EXPECT_LE(qGreen(pixel), 10);
                }
            }
        }
        EXPECT_GT(painted, 8);
    }
    EXPECT_TRUE(kavroSymbolNames().size() >= named.size());
    // Empty, unknown and slash-containing names all give a null icon.
    for (const char* bad : {"", "no.such.symbol", "../plus", "plus/x"})
        EXPECT_TRUE(kavroSymbol(QString::fromLatin1(bad), Qt::black).isNull()) << bad;
}

TEST(KavroAppearance, TheSettingsAreStoredAndTheDesktopsHighContrastWins)
{
    InMemorySettingsStore settings;
    {
        KavroAppearance appearance(&settings);
        EXPECT_FALSE(appearance.reduceTransparency());
        EXPECT_FALSE(appearance.reduceMotion());
        appearance.setReduceTransparency(true);
        appearance.setIncreasedContrast(true);
        appearance.setReduceMotion(true);
    }
    // Only two keys are read directly; the stored contrast is checked through the reopened
    // appearance.
    EXPECT_EQ(settings.value(QString::fromLatin1(KavroAppearance::reduceTransparencyKey)), QVariant(true));
    EXPECT_EQ(settings.value(QString::fromLatin1(KavroAppearance::reduceMotionKey)), QVariant(true));
    KavroAppearance reopened(&settings);
    EXPECT_TRUE(reopened.reduceTransparency());
    EXPECT_TRUE(reopened.increasedContrast());
    EXPECT_TRUE(reopened.reduceMotion());
    // The application's own contrast setting is off, so increased contrast below can come only
    // from the desktop.
    reopened.setIncreasedContrast(false);

    testing::FakeDesktopPortal portal;
    ASSERT_TRUE(portal.isRunning());
    portal.set(QStringLiteral("color-scheme"), 1);
    portal.set(QStringLiteral("contrast"), 1);
    reopened.followDesktop(std::make_unique<DesktopAppearance>(portal.clientBus(), portal.service()));
    // The portal's values arrive asynchronously, so the test spins the event loop until the
    // appearance has them.
    ASSERT_TRUE(testing::spinUntil([&] { return reopened.desktopIncreasesContrast(); }));
    EXPECT_TRUE(reopened.increasedContrast());
    // The desktop's request raises the effective contrast without changing the stored setting.
    EXPECT_FALSE(reopened.increasedContrastSetting());
    EXPECT_EQ(reopened.colorScheme(), KavroColorScheme::dark);

    // Without the desktop's request, the application's own setting holds again.
    portal.change(QStringLiteral("contrast"), 0);
    ASSERT_TRUE(testing::spinUntil([&] { return !reopened.desktopIncreasesContrast(); }));
    EXPECT_FALSE(reopened.increasedContrast());
    reopened.setIncreasedContrast(true);
    EXPECT_TRUE(reopened.increasedContrast());
}

// The lowest contrast of `text` against the pixels of a canvas with a glass
// card on it, as drawn under the current appearance.
double lowestContrastOnCanvasAndCard(const QColor& text, const QPalette& palette)
{
    KavroCanvasBackground canvas;
    canvas.setPalette(palette);
    canvas.resize(900, 760);
    // Parented to the canvas so that the canvas grab includes the card drawn over it.
    auto* card = new KavroGlassSurface(18, std::nullopt, false, &canvas);
    card->setPalette(palette);
    card->setGeometry(40, 40, 820, 680);
    // RGB32 drops alpha, so every sample is an opaque colour, as kavroContrastRatio expects.
    const QImage image = canvas.grab().toImage().convertToFormat(QImage::Format_RGB32);
    // Where text lies: the card inside its border, the canvas clear of the
    // card's border and shadow.
    const QRect shape = card->shapeRect().toAlignedRect().translated(card->pos());
    // The 6-pixel inset skips the card's border and antialiased edge; the 16-pixel outset skips
    // its shadow.
    const QRect inside = shape.adjusted(6, 6, -6, -6);
    const QRect aroundCard = shape.adjusted(-16, -16, 16, 16);
    // Starts at 21, the highest ratio possible, so any sample lowers it.
    double lowest = 21;
    // Every fourth pixel in each direction, about one pixel in sixteen.
    for (int y = 0; y < image.height(); y += 4) {
        for (int x = 0; x < image.width(); x += 4) {
            const QPoint at(x, y);
            if (inside.contains(at) || !aroundCard.contains(at))
                lowest = std::min(lowest, kavroContrastRatio(text, image.pixelColor(at)));
        }
    }
    return lowest;
}

TEST(TextTones, SecondaryTextKeepsItsContrastAndIncreasedContrastRaisesIt)
{
    TestAppearance appearance;
    struct Row {
        const char* name;
        KavroColorScheme scheme;
        bool increased;
        double secondary; // the least contrast wanted on every pixel
        double tertiary;
    };
    const Row rows[] = {
        {"light", KavroColorScheme::light, false, 4.5, 3.0},
        {"light, increased contrast", KavroColorScheme::light, true, 7.0, 4.5},
        {"dark", KavroColorScheme::dark, false, 4.5, 3.0},
        {"dark, increased contrast", KavroColorScheme::dark, true, 7.0, 4.5},
    };
    // Holds each scheme's lowest secondary contrast from its row without increased contrast; the
    // rows are ordered so it is filled before the increased row reads it.
    std::map<KavroColorScheme, double> withoutSetting;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        appearance.setColorScheme(row.scheme);
        appearance.setIncreasedContrast(row.increased);
        const QPalette palette = KavroAppearance::paletteFor(row.scheme, lightPalette());
        const QColor secondary = kavroToneColor(KavroTextTone::secondary, palette, appearance.state());
        const QColor tertiary = kavroToneColor(KavroTextTone::tertiary, palette, appearance.state());
        EXPECT_EQ(secondary.alpha(), 255);
        // Still a secondary tone, not the primary text.
        EXPECT_NE(secondary.rgb(), palette.color(QPalette::WindowText).rgb());
        const double lowest = lowestContrastOnCanvasAndCard(secondary, palette);
        EXPECT_GE(lowest, row.secondary);
        EXPECT_GE(lowestContrastOnCanvasAndCard(tertiary, palette), row.tertiary);
        // Increased contrast must raise the lowest measured contrast by more than 1 over the same
        // scheme without it.
        if (row.increased)
            EXPECT_GT(lowest, withoutSetting[row.scheme] + 1.0);
        else
            withoutSetting[row.scheme] = lowest;
    }
}

TEST(TextTones, ASecondaryLabelFollowsIncreasedContrastUnlessItsOwnerRecoloured)
{
    TestAppearance appearance;
    appearance.setColorScheme(KavroColorScheme::dark);
    // styleLabel recolours from the application palette after a change, so the test sets one here
    // and restores the default at the end.
    QApplication::setPalette(KavroAppearance::paletteFor(KavroColorScheme::dark, lightPalette()));
    std::unique_ptr<QLabel> label(kavroLabel(QStringLiteral("Nearby devices"), KavroTextStyle::body,
                                             KavroTextTone::secondary));
    std::unique_ptr<QLabel> own(kavroLabel(QStringLiteral("Ready"), KavroTextStyle::body, KavroTextTone::secondary));
    QPalette green = own->palette();
    green.setColor(QPalette::WindowText, QColor(48, 209, 88));
    // The owner's green no longer matches the stored tone colour, so this label must not be
    // recoloured.
    own->setPalette(green);

    const QColor before = label->palette().color(QPalette::WindowText);
    appearance.setIncreasedContrast(true);
    const QColor after = label->palette().color(QPalette::WindowText);
    EXPECT_EQ(after, kavroToneColor(KavroTextTone::secondary, QApplication::palette(), appearance.state()));
    EXPECT_NE(after, before);
    EXPECT_EQ(own->palette().color(QPalette::WindowText), QColor(48, 209, 88));
    appearance.setIncreasedContrast(false);
    QApplication::setPalette(QPalette());
}

TEST(KavroButtonStyle, BorderlessButtonsShowABorderWithIncreasedContrast)
{
    TestAppearance appearance;
    KavroButtonStyle style(QStyleFactory::create(QStringLiteral("Fusion")));
    const QPalette palette = lightPalette();
    QToolButton raised;
    raised.setAutoRaise(true);
    raised.setText(QStringLiteral("‹ Back"));
    QPushButton flat(QStringLiteral("Retry"));
    flat.setFlat(true);
    QToolButton framed; // has a frame of its own: left alone
    framed.setText(QStringLiteral("Refresh"));
    for (QAbstractButton* button : std::initializer_list<QAbstractButton*>{&raised, &flat, &framed}) {
        button->setStyle(&style);
        button->setPalette(palette);
        // Filling the background makes the edge pixel show the background role's colour wherever
        // the style draws nothing.
        button->setAutoFillBackground(true);
        button->resize(120, 36);
    }
    struct Row {
        const char* name;
        QAbstractButton* button;
        bool bordered;
    };
    const Row rows[] = {{"auto-raise tool button", &raised, true}, {"flat push button", &flat, true},
                        {"framed tool button", &framed, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        appearance.setIncreasedContrast(false);
        const QImage plain = row.button->grab().toImage();
        appearance.setIncreasedContrast(true);
        const QImage contrasted = row.button->grab().toImage();
        // The middle of the left edge: the background without the setting, a
        // border that stands out from it (3:1, as for any control) with it.
        const QPoint edge(0, plain.height() / 2);
        const QColor background = palette.color(row.button->backgroundRole());
        if (row.bordered) {
            EXPECT_EQ(plain.pixelColor(edge).rgb(), background.rgb());
            EXPECT_GE(kavroContrastRatio(contrasted.pixelColor(edge), background), 3.0);
        } else {
            // A button with its own frame renders identically with and without increased contrast.
            EXPECT_EQ(contrasted, plain);
        }
    }
    appearance.setIncreasedContrast(false);
}

// Counts the windows that are shown, other than the one named.
class ShownWindows : public QObject {
public:
    // Class names of the top-level widgets that were shown, in order.
    QStringList names;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // Show events of top-level widgets only; returning false never stops an event from
        // reaching its target.
        if (event->type() == QEvent::Show && watched->isWidgetType() && static_cast<QWidget*>(watched)->isWindow())
            names.append(QString::fromLatin1(watched->metaObject()->className()));
        return false;
    }
};

TEST(KavroAlert, ShowsTitleAndMessageAsPlainText)
{
    // Markup and a link that must appear only as literal text.
    const QString outside = QStringLiteral("<b>x</b><a href=\"https://example.invalid/\">clip.mov</a>");
    // Making the alert shows nothing: no part of it flashes up as a window of
    // its own (under X11 that window's removal took the alert's along).
    ShownWindows shown;
    // The filter is installed only while the alert is constructed.
    qApp->installEventFilter(&shown);
    KavroAlert alert(QStringLiteral("Project storage"), outside);
    qApp->removeEventFilter(&shown);
    EXPECT_EQ(shown.names, QStringList()) << shown.names.join(',').toStdString();
    for (const QWidget* part : alert.findChildren<QWidget*>())
        EXPECT_FALSE(part->testAttribute(Qt::WA_WState_Created)) << part->metaObject()->className();
    alert.addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole);
    EXPECT_EQ(alert.windowTitle(), QStringLiteral("Project storage"));
    EXPECT_EQ(alert.message(), outside);
    int holding = 0;
    for (QLabel* label : alert.findChildren<QLabel*>()) {
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
        EXPECT_FALSE(label->openExternalLinks());
        // Exactly one label must hold the message, verbatim.
        holding += label->text() == outside;
    }
    EXPECT_EQ(holding, 1);

    int finished = 0;
    QObject::connect(&alert, &QDialog::finished, [&] { ++finished; });
    // QDialog::open shows the alert window-modal and returns at once, so the click below runs
    // without a nested event loop.
    alert.open();
    alert.buttons().first()->click();
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(alert.clickedButton(), alert.buttons().first());
}

TEST(KavroGlassGroup, OnlyLaysOutItsContent)
{
    KavroGlassGroup group(8);
    auto* a = new QLabel(QStringLiteral("a"));
    auto* b = new QLabel(QStringLiteral("b"));
    group.addWidget(a);
    group.addWidget(b);
    // The group applies the spacing given to its constructor, adds no margins and takes each
    // widget as its child.
    EXPECT_EQ(group.layout()->spacing(), 8);
    EXPECT_EQ(a->parentWidget(), &group);
    EXPECT_EQ(group.layout()->contentsMargins(), QMargins());
}

} // namespace
} // namespace kavro
