#pragma once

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

} // namespace kavro
