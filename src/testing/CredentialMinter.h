#pragma once

#include "accountservice/CredentialMinter.h"

namespace kavro::testing {
using kavro::accountservice::CredentialMinter;
} // namespace kavro::testing
