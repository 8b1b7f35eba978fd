/*
 * Holds the app's appearance state, a colour scheme and three accessibility flags, and recomputes
 * it whenever a setting, the followed desktop appearance or the application palette changes. Each
 * user flag is read from the settings store at construction and written back whenever it is set.
 * recompute picks the scheme in this order: the forced scheme, then the desktop's scheme, then the
 * lightness of the application palette, then the previous value. It emits changed only on a real
 * change. One instance can be installed as shared; otherwise shared() returns a fallback that
 * lives for the whole process, and only the installed instance repaints every widget.
 */
#include "style/KavroAppearance.h"

#include "platform/DesktopAppearance.h"
#include "platform/SettingsStore.h"

#include <QtCore/QEvent>
#include <QtCore/QPointer>
#include <QtGui/QGuiApplication>
#include <QtWidgets/QApplication>
#include <QtWidgets/QWidget>

namespace kavro {

namespace {
// A QPointer, so the slot reads null once the installed appearance is destroyed.
QPointer<KavroAppearance>& installed()
{
    static QPointer<KavroAppearance> appearance;
    return appearance;
}

// A null store or a missing key reads as false; otherwise the stored value's toBool decides.
bool storedFlag(const SettingsStore* settings, const char* key)
{
    if (!settings)
        return false;
    const std::optional<QVariant> value = settings->value(QString::fromLatin1(key));
    return value && value->toBool();
}

// Every surface reads the appearance when it paints: repaint them all.
void repaintAll()
{
    // Only a QApplication has widgets; under a bare QCoreApplication or QGuiApplication, or with
    // no application, nothing is repainted.
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
        return;
    const QList<QWidget*> widgets = QApplication::allWidgets();
    for (QWidget* widget : widgets)
        widget->update();
}
} // namespace

KavroAppearance::KavroAppearance(SettingsStore* settings, QObject* parent)
    : QObject(parent)
    , m_settings(settings)
    , m_reduceTransparencySetting(storedFlag(settings, reduceTransparencyKey))
    , m_increasedContrastSetting(storedFlag(settings, increaseContrastKey))
    , m_reduceMotionSetting(storedFlag(settings, reduceMotionKey))
{
    // The application-wide filter catches ApplicationPaletteChange; recompute then sets the first
    // state from the loaded flags.
    if (qGuiApp)
        qGuiApp->installEventFilter(this);
    recompute();
}

// Clears the shared slot only if this is the installed one, which repaints so widgets paint with
// the fallback.
KavroAppearance::~KavroAppearance()
{
    if (installed() == this)
        setShared(nullptr);
}

KavroAppearance& KavroAppearance::shared()
{
    if (KavroAppearance* appearance = installed())
        return *appearance;
    // Made on first use when nothing was installed (tests of single widgets);
    // it lives as long as the process.
    static KavroAppearance* fallback = new KavroAppearance();
    return *fallback;
}

void KavroAppearance::setShared(KavroAppearance* appearance)
{
    // Installing the same appearance again does nothing; any other change repaints everything,
    // because surfaces read the shared state when they paint.
    if (installed() == appearance)
        return;
    installed() = appearance;
    repaintAll();
}

bool KavroAppearance::desktopIncreasesContrast() const
{
    return m_desktop && m_desktop->contrast() == DesktopAppearance::Contrast::high;
}

void KavroAppearance::setReduceTransparency(bool on)
{
    m_reduceTransparencySetting = on;
    if (m_settings)
        m_settings->setValue(QString::fromLatin1(reduceTransparencyKey), on);
    recompute();
}

void KavroAppearance::setIncreasedContrast(bool on)
{
    m_increasedContrastSetting = on;
    if (m_settings)
        m_settings->setValue(QString::fromLatin1(increaseContrastKey), on);
    recompute();
}

void KavroAppearance::setReduceMotion(bool on)
{
    m_reduceMotionSetting = on;
    if (m_settings)
        m_settings->setValue(QString::fromLatin1(reduceMotionKey), on);
    recompute();
}

void KavroAppearance::setColorScheme(KavroColorScheme scheme)
{
    m_forcedScheme = scheme;
    recompute();
}

void KavroAppearance::followDesktop(std::unique_ptr<DesktopAppearance> desktop)
{
    // A null argument makes a default DesktopAppearance; replacing an earlier one destroys it
    // through the unique_ptr.
    m_desktop = desktop ? std::move(desktop) : std::make_unique<DesktopAppearance>();
    connect(m_desktop.get(), &DesktopAppearance::changed, this, &KavroAppearance::recompute);
    m_desktop->follow();
    recompute();
}

void KavroAppearance::recompute()
{
    KavroAppearanceState next;
    // A forced scheme wins. An optional holding no desktop scheme equals neither value, so it
    // falls through to the palette's lightness. With no application the previous scheme is kept.
    if (m_forcedScheme) {
        next.colorScheme = *m_forcedScheme;
    } else {
        const std::optional<DesktopAppearance::ColorScheme> desktop =
            m_desktop ? m_desktop->colorScheme() : std::nullopt;
        if (desktop == DesktopAppearance::ColorScheme::dark)
            next.colorScheme = KavroColorScheme::dark;
        else if (desktop == DesktopAppearance::ColorScheme::light)
            next.colorScheme = KavroColorScheme::light;
        else if (qGuiApp)
            next.colorScheme = schemeOfPalette(QGuiApplication::palette());
        else
            next.colorScheme = m_state.colorScheme;
    }
    next.reduceTransparency = m_reduceTransparencySetting;
    next.increasedContrast = desktopIncreasesContrast() || m_increasedContrastSetting;
    next.reduceMotion = m_reduceMotionSetting;
    // An unchanged state emits nothing and repaints nothing.
    if (next == m_state)
        return;
    m_state = next;
    emit changed();
    // Only the installed instance repaints; others just emit changed.
    if (installed() == this)
        repaintAll();
}

bool KavroAppearance::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::ApplicationPaletteChange)
        recompute();
    // The event is never consumed; the base filter decides.
    return QObject::eventFilter(watched, event);
}

KavroColorScheme KavroAppearance::schemeOfPalette(const QPalette& palette)
{
    // Uses HSL lightness: the dark window (36, 36, 40) gives 38, which is dark; the light window
    // (242, 242, 246) gives 244, which is light.
    return palette.color(QPalette::Window).lightness() < 128 ? KavroColorScheme::dark : KavroColorScheme::light;
}

QPalette KavroAppearance::paletteFor(KavroColorScheme scheme, const QPalette& current)
{
    // A palette that already matches the scheme is returned unchanged. Otherwise a new palette is
    // built, and the roles it does not set keep QPalette's defaults; the light branch sets fewer
    // roles.
    if (schemeOfPalette(current) == scheme)
        return current;
    QPalette p;
    if (scheme == KavroColorScheme::dark) {
        const QColor window(36, 36, 40), base(28, 28, 31), text(236, 236, 240), button(48, 48, 54);
        p.setColor(QPalette::Window, window);
        p.setColor(QPalette::WindowText, text);
        p.setColor(QPalette::Base, base);
        p.setColor(QPalette::AlternateBase, window);
        p.setColor(QPalette::Text, text);
        p.setColor(QPalette::Button, button);
        p.setColor(QPalette::ButtonText, text);
        p.setColor(QPalette::ToolTipBase, button);
        p.setColor(QPalette::ToolTipText, text);
        p.setColor(QPalette::PlaceholderText, QColor(150, 150, 158));
        p.setColor(QPalette::Highlight, QColor(100, 210, 255));
        p.setColor(QPalette::HighlightedText, Qt::black);
        p.setColor(QPalette::Link, QColor(100, 210, 255));
        p.setColor(QPalette::Light, QColor(70, 70, 76));
        p.setColor(QPalette::Midlight, QColor(58, 58, 64));
        p.setColor(QPalette::Mid, QColor(44, 44, 48));
        p.setColor(QPalette::Dark, QColor(20, 20, 22));
        p.setColor(QPalette::Shadow, Qt::black);
        // Text roles get their own grey for the Disabled group, which the disabled foreground of
        // GuidedPrimaryButtonStyle reads.
        for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
            p.setColor(QPalette::Disabled, role, QColor(128, 128, 134));
    } else {
        const QColor window(242, 242, 246), text(20, 20, 24);
        p.setColor(QPalette::Window, window);
        p.setColor(QPalette::WindowText, text);
        p.setColor(QPalette::Base, Qt::white);
        p.setColor(QPalette::AlternateBase, window);
        p.setColor(QPalette::Text, text);
        p.setColor(QPalette::Button, QColor(250, 250, 252));
        p.setColor(QPalette::ButtonText, text);
        p.setColor(QPalette::PlaceholderText, QColor(128, 128, 134));
        p.setColor(QPalette::Highlight, QColor(50, 173, 230));
        p.setColor(QPalette::HighlightedText, Qt::white);
        for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
            p.setColor(QPalette::Disabled, role, QColor(150, 150, 156));
    }
    return p;
}

} // namespace kavro
