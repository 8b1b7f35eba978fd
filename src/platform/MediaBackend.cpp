/*
 * Sets QT_MEDIA_BACKEND to kMediaBackend, but only when the environment leaves it unset or empty.
 */
#include "platform/MediaBackend.h"

#include <QtCore/QByteArray>
#include <QtCore/QtGlobal>

namespace kavro {

void pinMediaBackend()
{
    if (qEnvironmentVariableIsEmpty("QT_MEDIA_BACKEND"))
        qputenv("QT_MEDIA_BACKEND", QByteArray(kMediaBackend));
}

} // namespace kavro
