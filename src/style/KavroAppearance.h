#pragma once

#include <QtCore/QObject>
#include <QtDBus/QDBusVariant>
#include <QtGui/QPalette>

namespace kavro {

enum class KavroColorScheme { light, dark };

// What the shared styles read from the environment: light or dark, and the two
// accessibility choices. Increased contrast and reduced transparency are
// application settings; the scheme follows the desktop.
struct KavroAppearanceState {
    KavroColorScheme colorScheme = KavroColorScheme::light;
    bool reduceTransparency = false;
    bool increasedContrast = false;

    bool operator==(const KavroAppearanceState&) const = default;
};

// The application-wide appearance. The scheme comes from the desktop portal's
// "color-scheme" setting when the desktop offers one, otherwise from the
// lightness of the application palette; it follows changes of either.
class KavroAppearance : public QObject {
    Q_OBJECT
public:
    static KavroAppearance& instance();

    const KavroAppearanceState& state() const { return m_state; }
    KavroColorScheme colorScheme() const { return m_state.colorScheme; }
    bool reduceTransparency() const { return m_state.reduceTransparency; }
    bool increasedContrast() const { return m_state.increasedContrast; }

    void setReduceTransparency(bool on);
    void setIncreasedContrast(bool on);
    // Forces a scheme (tests, or a desktop that reports none); clears the portal's say.
    void setColorScheme(KavroColorScheme scheme);

    // Starts listening to the desktop portal; call once the application exists.
    void followDesktop();

    // A palette for the scheme: the current palette when its lightness already
    // matches, otherwise a Fusion-style palette of the scheme.
    static QPalette paletteFor(KavroColorScheme scheme, const QPalette& current);
    static KavroColorScheme schemeOfPalette(const QPalette& palette);

signals:
    void changed();

private slots:
    void portalSettingChanged(const QString& group, const QString& key, const QDBusVariant& value);

private:
    KavroAppearance();
    void update(KavroAppearanceState next);
    void applyPortalValue(uint value);
    bool eventFilter(QObject* watched, QEvent* event) override;

    KavroAppearanceState m_state;
    bool m_portalKnows = false;
    bool m_forced = false;
};

} // namespace kavro
