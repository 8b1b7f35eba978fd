#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>

namespace kavro {

// One camera property as the session presents it: the camera's raw value and
// the raw values it offers, with the texts people read for them. Its
// identity is `code`.
struct SonyCameraSetting {
    quint16 code = 0;
    quint16 dataType = 0;     // PTP data type code of the values
    QByteArray currentValue;  // little-endian, as the camera sent it
    bool canSet = false;      // may be changed from this application now
    QList<QByteArray> choices; // the values offered, in the camera's order

    // "Aperture", "ISO" …, or "Camera property 0xD2C8" for codes without a name.
    QString label() const;
    // True for the codes that have a name of their own.
    bool isNamed() const;
    // The text of `value` (the current value or a choice) read with this
    // setting's code and data type: "f/2.8", "1/250 s", "ISO 800", "+0.3 EV" …
    // Numbers are written the same whatever the process locale.
    QString valueText(const QByteArray& value) const;

    bool operator==(const SonyCameraSetting&) const = default;
};

} // namespace kavro
