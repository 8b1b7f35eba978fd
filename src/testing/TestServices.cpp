/*
 * Reads the test run's environment: a service's address from KAVRO_TEST_ plus its upper-cased
 * label, and whether every service is required.
 */
#include "testing/TestServices.h"

#include <QtCore/QByteArray>

namespace kavro::testing {

QString serviceAddress(const char* label)
{
    const QByteArray name = "KAVRO_TEST_" + QByteArray(label).toUpper();
    return qEnvironmentVariable(name.constData());
}

bool servicesRequired()
{
    return qEnvironmentVariable("KAVRO_TEST_REQUIRE_SERVICES") == QLatin1String("1");
}

} // namespace kavro::testing
