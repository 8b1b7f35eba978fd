#pragma once

#include <functional>

namespace kavro {

// The mapping between a camera setting's slider (a position 0...1) and the
// setting's value within [minimum, maximum]. A logarithmic mapping gives every
// doubling of the value the same length of slider (zoom); it needs a positive
// minimum, and falls back to the linear mapping otherwise. Pure functions.

// The value at `position`: 0 when a bound is not finite or minimum > maximum;
// the minimum when the position is not finite; the position is clamped to
// 0...1. The result always lies within [minimum, maximum].
double cameraSliderValue(double position, bool logarithmic, double minimum, double maximum);

// The position of `value`: 0 when a bound or the value is not finite, or
// minimum >= maximum; the value is clamped to [minimum, maximum]. The result
// always lies within 0...1.
double cameraSliderPosition(double value, bool logarithmic, double minimum, double maximum);

// A 0...1 slider bound to a camera value kept elsewhere: reading gives the
// position of the current value; writing a position stores the value it maps
// to and then hands that same value to the change handler (when there is one).
class CameraSliderBinding {
public:
    CameraSliderBinding(std::function<double()> value, std::function<void(double)> setValue, bool logarithmic,
                        double minimum, double maximum, std::function<void(double)> onChange = {});

    double position() const;
    void setPosition(double position) const;

private:
    std::function<double()> m_value;
    std::function<void(double)> m_setValue;
    bool m_logarithmic;
    double m_minimum;
    double m_maximum;
    std::function<void(double)> m_onChange;
};

inline CameraSliderBinding cameraSliderBinding(std::function<double()> value, std::function<void(double)> setValue,
                                               bool logarithmic, double minimum, double maximum,
                                               std::function<void(double)> onChange = {})
{
    return CameraSliderBinding(std::move(value), std::move(setValue), logarithmic, minimum, maximum,
                               std::move(onChange));
}

} // namespace kavro
