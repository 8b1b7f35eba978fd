#pragma once

#include "platform/DesktopAppearance.h"

#include <QtCore/QObject>
#include <QtGui/QPalette>

#include <memory>
#include <optional>

namespace kavro {

class SettingsStore;

enum class KavroColorScheme { light, dark };

// What the shared styles read from the environment: light or dark, and the two
// accessibility choices.
struct KavroAppearanceState {
    KavroColorScheme colorScheme = KavroColorScheme::light;
    bool reduceTransparency = false;
    bool increasedContrast = false;
    // Panels appear and go without moving.
    bool reduceMotion = false;

    bool operator==(const KavroAppearanceState&) const = default;
};

// The application's appearance. The scheme follows the desktop portal's
// "color-scheme" when the desktop states one, otherwise the lightness of the
// application palette. Increased contrast follows the portal's "contrast"
// when the desktop asks for high contrast, otherwise the application's own
// setting; reduced transparency and reduced motion are the application's
// settings. The three settings are kept in the settings store given at
// construction.
//
// The style widgets read the appearance the application installed through
// `shared()`; every change repaints every widget at once.
class KavroAppearance : public QObject {
    Q_OBJECT
public:
    // `settings` may be null: the two choices then live in memory only.
    explicit KavroAppearance(SettingsStore* settings = nullptr, QObject* parent = nullptr);
    ~KavroAppearance() override;

    // The appearance the style widgets follow: the one installed with
    // `setShared`, else a default that follows nothing but its own setters.
    static KavroAppearance& shared();
    // Installs `appearance` (null puts the default back) and repaints.
    static void setShared(KavroAppearance* appearance);

    const KavroAppearanceState& state() const { return m_state; }
    KavroColorScheme colorScheme() const { return m_state.colorScheme; }
    bool reduceTransparency() const { return m_state.reduceTransparency; }
    bool increasedContrast() const { return m_state.increasedContrast; }
    bool reduceMotion() const { return m_state.reduceMotion; }
    // The desktop asks for high contrast, whatever the application's setting.
    bool desktopIncreasesContrast() const;

    // The application's own settings (stored when a settings store was given).
    bool reduceTransparencySetting() const { return m_reduceTransparencySetting; }
    bool increasedContrastSetting() const { return m_increasedContrastSetting; }
    void setReduceTransparency(bool on);
    void setIncreasedContrast(bool on);
    void setReduceMotion(bool on);
    // Forces a scheme (tests, screenshots); the desktop has no say afterwards.
    void setColorScheme(KavroColorScheme scheme);

    // Follows `desktop` (the session bus's portal when null); call once the
    // application exists.
    void followDesktop(std::unique_ptr<DesktopAppearance> desktop = {});

    // A palette for the scheme: the current palette when its lightness already
    // matches, otherwise a Fusion-style palette of the scheme.
    static QPalette paletteFor(KavroColorScheme scheme, const QPalette& current);
    static KavroColorScheme schemeOfPalette(const QPalette& palette);

    static constexpr const char* reduceTransparencyKey = "KavroVrel.reduceTransparency";
    static constexpr const char* increaseContrastKey = "KavroVrel.increaseContrast";
    static constexpr const char* reduceMotionKey = "KavroVrel.reduceMotion";

signals:
    void changed();

private:
    void recompute();
    bool eventFilter(QObject* watched, QEvent* event) override;

    SettingsStore* m_settings;
    std::unique_ptr<DesktopAppearance> m_desktop;
    KavroAppearanceState m_state;
    bool m_reduceTransparencySetting = false;
    bool m_increasedContrastSetting = false;
    bool m_reduceMotionSetting = false;
    std::optional<KavroColorScheme> m_forcedScheme;
};

} // namespace kavro
