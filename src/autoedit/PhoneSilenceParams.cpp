/*
 * Checks the four silence settings against their ranges and moves them to and from JSON under
 * fixed keys. Decoding copies the values exactly as read, so a caller that needs valid settings
 * must still call isValid.
 */
#include "autoedit/PhoneSilenceParams.h"

#include <cmath>

namespace kavro {

namespace {

// NaN fails both comparisons, so it is never within a range.
bool within(double value, double low, double high)
{
    // The isfinite test rejects both infinities. A negative zero compares equal to 0, so -0.0
    // passes a lower bound of 0.
    return std::isfinite(value) && value >= low && value <= high;
}

} // namespace

bool PhoneSilenceParams::isValid(double threshold, double minimumSilence, double minimumClip, double padding)
{
    // minimumSilence is the only setting whose lower bound is above zero, so a minimumSilence of 0
    // fails while a 0 in any other field passes.
    return within(threshold, 0, 60) && within(minimumSilence, 0.05, 5) && within(minimumClip, 0, 2)
           && within(padding, 0, 0.5);
}

// Forwards the stored fields to the static check, so the two forms cannot disagree.
bool PhoneSilenceParams::isValid() const
{
    return isValid(threshold, minimumSilence, minimumClip, padding);
}

PhoneSilenceParams PhoneSilenceParams::fromJson(const JsonReader& json)
{
    PhoneSilenceParams params;
    // Each read requires its key and a number. The tests expect a missing key or a quoted number
    // to throw DecodingError.
    params.threshold = json.read<double>("threshold");
    params.minimumSilence = json.read<double>("minimumSilence");
    params.minimumClip = json.read<double>("minimumClip");
    params.padding = json.read<double>("padding");
    return params;
}

void PhoneSilenceParams::toJson(JsonWriter& json) const
{
    json.write("threshold", threshold);
    json.write("minimumSilence", minimumSilence);
    json.write("minimumClip", minimumClip);
    json.write("padding", padding);
}

} // namespace kavro
