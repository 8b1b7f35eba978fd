#include "model/CameraSlider.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace kavro {

// Ranges near the limits of a double (a minimum close to 0 under a large
// maximum, bounds of opposite sign near the largest double) would overflow
// the plain formulas' ratio or difference and give an infinite or NaN value.
// The forms below are the same mappings without those intermediate results.

double cameraSliderValue(double position, bool logarithmic, double minimum, double maximum)
{
    if (!std::isfinite(minimum) || !std::isfinite(maximum) || minimum > maximum)
        return 0;
    if (!std::isfinite(position))
        return minimum;
    const double p = std::clamp(position, 0.0, 1.0);
    double value = 0;
    if (logarithmic && minimum > 0) {
        const double ratio = maximum / minimum;
        value = std::isfinite(ratio) ? minimum * std::pow(ratio, p)
                                     : std::exp(std::log(minimum) + p * (std::log(maximum) - std::log(minimum)));
    } else {
        value = minimum * (1 - p) + maximum * p;
    }
    return std::clamp(value, minimum, maximum);
}

double cameraSliderPosition(double value, bool logarithmic, double minimum, double maximum)
{
    if (!std::isfinite(minimum) || !std::isfinite(maximum) || !(minimum < maximum) || !std::isfinite(value))
        return 0;
    const double v = std::clamp(value, minimum, maximum);
    double position = 0;
    if (logarithmic && minimum > 0)
        position = (std::log(v) - std::log(minimum)) / (std::log(maximum) - std::log(minimum));
    else
        position = (v / 2 - minimum / 2) / (maximum / 2 - minimum / 2);
    return std::isfinite(position) ? std::clamp(position, 0.0, 1.0) : 0.0;
}

CameraSliderBinding::CameraSliderBinding(std::function<double()> value, std::function<void(double)> setValue,
                                         bool logarithmic, double minimum, double maximum,
                                         std::function<void(double)> onChange)
    : m_value(std::move(value))
    , m_setValue(std::move(setValue))
    , m_logarithmic(logarithmic)
    , m_minimum(minimum)
    , m_maximum(maximum)
    , m_onChange(std::move(onChange))
{
}

double CameraSliderBinding::position() const
{
    return cameraSliderPosition(m_value(), m_logarithmic, m_minimum, m_maximum);
}

void CameraSliderBinding::setPosition(double position) const
{
    const double value = cameraSliderValue(position, m_logarithmic, m_minimum, m_maximum);
    m_setValue(value);
    if (m_onChange)
        m_onChange(value);
}

} // namespace kavro
