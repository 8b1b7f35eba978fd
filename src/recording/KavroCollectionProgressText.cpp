/*
 * Turns collection-progress numbers into the panel's texts. Step marks come from comparing stage
 * order, percentages are whole numbers, byte counts use SI units through QLocale, and the
 * remaining-time line rounds up. Each function is stateless and depends only on its arguments and
 * the locale.
 */
#include "recording/KavroCollectionProgressText.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kavro {

KavroCollectionProgressText::StepState KavroCollectionProgressText::stepState(Stage stage,
                                                                              std::optional<Stage> current)
{
    if (!current)
        return StepState::pending;
    if (stage == *current)
        return StepState::inProgress;
    // Stages compare by their enum order, so the declaration order must follow the order of the
    // collection's steps.
    return static_cast<int>(stage) < static_cast<int>(*current) ? StepState::complete : StepState::pending;
}

QString KavroCollectionProgressText::accessibilityValue(StepState state)
{
    switch (state) {
    case StepState::complete:
        return QStringLiteral("Complete");
    case StepState::inProgress:
        return QStringLiteral("In progress");
    case StepState::pending:
        break;
    }
    return QStringLiteral("Pending");
}

qint64 KavroCollectionProgressText::wholePercent(double fraction)
{
    // NaN and infinities read as 0; other values are clamped first, so 1.7 gives 100 and -0.2
    // gives 0.
    if (!std::isfinite(fraction))
        return 0;
    return static_cast<qint64>(std::floor(std::clamp(fraction, 0.0, 1.0) * 100.0));
}

QString KavroCollectionProgressText::percentText(double fraction)
{
    return QString::number(wholePercent(fraction)) + QLatin1Char('%');
}

QString KavroCollectionProgressText::percentAccessibilityValue(double fraction)
{
    return QString::number(wholePercent(fraction)) + QStringLiteral(" percent");
}

QString KavroCollectionProgressText::byteCount(qint64 bytes, const QLocale& locale)
{
    // One decimal in SI units, so 1500000 bytes reads as 1.5 MB in an English locale.
    return locale.formattedDataSize(bytes, 1, QLocale::DataSizeSIFormat);
}

QString KavroCollectionProgressText::byteRow(qint64 received, qint64 total, const QLocale& locale)
{
    return byteCount(received, locale) + QStringLiteral(" of ") + byteCount(total, locale);
}

namespace {

// Rounded up, and kept inside 64 bits.
qint64 countUp(double value)
{
    const double up = std::ceil(value);
    // 2^63 is exactly representable; anything at or above it does not fit.
    if (up >= 9223372036854775808.0)
        return std::numeric_limits<qint64>::max();
    return static_cast<qint64>(up);
}

} // namespace

std::optional<QString> KavroCollectionProgressText::remainingLine(std::optional<double> seconds)
{
    if (!seconds || !std::isfinite(*seconds) || *seconds <= 0)
        return std::nullopt;
    // For example, 0.3 s reads as 1 second, 59.2 s as 60 seconds and 61 s as 2 minutes, since both
    // counts round up.
    if (*seconds < 60) {
        const qint64 count = std::max<qint64>(1, countUp(*seconds));
        return QStringLiteral("About %1 seconds remaining for transfer").arg(count);
    }
    return QStringLiteral("About %1 minutes remaining for transfer").arg(countUp(*seconds / 60.0));
}

} // namespace kavro
