#include "style/KavroAppearance.h"

#include <QtCore/QEvent>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusPendingCallWatcher>
#include <QtDBus/QDBusPendingReply>
#include <QtGui/QGuiApplication>
#include <QtWidgets/QApplication>

namespace kavro {

namespace {
const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString portalSettings = QStringLiteral("org.freedesktop.portal.Settings");
const QString appearanceGroup = QStringLiteral("org.freedesktop.appearance");
const QString colorSchemeKey = QStringLiteral("color-scheme");

// The portal wraps the value in one or two variants depending on the call.
uint unwrapPortalValue(QVariant value)
{
    while (value.canConvert<QDBusVariant>() && value.userType() == qMetaTypeId<QDBusVariant>())
        value = value.value<QDBusVariant>().variant();
    return value.toUInt();
}
} // namespace

KavroAppearance& KavroAppearance::instance()
{
    static KavroAppearance* appearance = new KavroAppearance();
    return *appearance;
}

KavroAppearance::KavroAppearance()
{
    if (qGuiApp) {
        m_state.colorScheme = schemeOfPalette(QGuiApplication::palette());
        qGuiApp->installEventFilter(this);
    }
}

void KavroAppearance::setReduceTransparency(bool on)
{
    KavroAppearanceState next = m_state;
    next.reduceTransparency = on;
    update(next);
}

void KavroAppearance::setIncreasedContrast(bool on)
{
    KavroAppearanceState next = m_state;
    next.increasedContrast = on;
    update(next);
}

void KavroAppearance::setColorScheme(KavroColorScheme scheme)
{
    m_forced = true;
    KavroAppearanceState next = m_state;
    next.colorScheme = scheme;
    update(next);
}

void KavroAppearance::followDesktop()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    bus.connect(portalService, portalPath, portalSettings, QStringLiteral("SettingChanged"), this,
                SLOT(portalSettingChanged(QString, QString, QDBusVariant)));

    QDBusMessage read = QDBusMessage::createMethodCall(portalService, portalPath, portalSettings, QStringLiteral("Read"));
    read << appearanceGroup << colorSchemeKey;
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(read, 2000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
        QDBusPendingReply<QVariant> reply = *call;
        call->deleteLater();
        if (!reply.isError())
            applyPortalValue(unwrapPortalValue(reply.value()));
    });
}

void KavroAppearance::portalSettingChanged(const QString& group, const QString& key, const QDBusVariant& value)
{
    if (group == appearanceGroup && key == colorSchemeKey)
        applyPortalValue(unwrapPortalValue(value.variant()));
}

void KavroAppearance::applyPortalValue(uint value)
{
    if (m_forced)
        return;
    // 1 prefers dark, 2 prefers light, 0 states no preference.
    KavroAppearanceState next = m_state;
    if (value == 1 || value == 2) {
        m_portalKnows = true;
        next.colorScheme = value == 1 ? KavroColorScheme::dark : KavroColorScheme::light;
    } else {
        m_portalKnows = false;
        next.colorScheme = schemeOfPalette(QGuiApplication::palette());
    }
    update(next);
}

bool KavroAppearance::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::ApplicationPaletteChange && !m_portalKnows && !m_forced) {
        KavroAppearanceState next = m_state;
        next.colorScheme = schemeOfPalette(QGuiApplication::palette());
        update(next);
    }
    return QObject::eventFilter(watched, event);
}

void KavroAppearance::update(KavroAppearanceState next)
{
    if (next == m_state)
        return;
    m_state = next;
    emit changed();
}

KavroColorScheme KavroAppearance::schemeOfPalette(const QPalette& palette)
{
    return palette.color(QPalette::Window).lightness() < 128 ? KavroColorScheme::dark : KavroColorScheme::light;
}

QPalette KavroAppearance::paletteFor(KavroColorScheme scheme, const QPalette& current)
{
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
