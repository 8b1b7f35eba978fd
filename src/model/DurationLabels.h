#pragma once

#include <QtCore/QString>

namespace kavro {

// The program's duration labels, in one place for every screen. Pure
// functions, safe on any thread. Both read a value that is not finite or is
// negative as 0 and limit it to 999,999,999 s, so any double gives a short
// label; minutes are never folded into hours.

// "m:ss": whole seconds (cut toward zero).
QString formatMinutesSeconds(double seconds);

// "m:ss.mmm": milliseconds rounded to the nearest, halves away from zero
// (0.0005 s reads "0:00.001"). The timeline's handles and the review panel
// use this one label.
QString formatMinutesSecondsMillis(double seconds);

} // namespace kavro
