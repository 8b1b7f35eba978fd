#pragma once

#include "accountservice/AccountServiceHttp.h"

#include <QtCore/QtGlobal>

namespace kavro::accountservice {

// One thing the service answers: a method on a path (of the API, relative to
// "/api/", or a page's whole target), whether it needs a signed-in session,
// and the longest body it reads.
struct Route {
    const char* method;
    const char* path;
    // The path is a prefix ("scripts/" + an identifier).
    bool prefix = false;
    bool needsSession = false;
    qsizetype maxBody = 0;
};

// The longest body of a route that takes small JSON or a form.
inline constexpr qsizetype kMaxSmallBody = 16 * 1024;
// The longest body of a script write: a script's text of 40,000 characters
// written as JSON escapes (six bytes each), its title and identifier.
inline constexpr qsizetype kMaxScriptBody = 512 * 1024;

// The route of a request: found, or the status telling why not (404 for a
// path nothing answers, 405 for a path answered only for other methods).
struct RouteMatch {
    const Route* route = nullptr;
    int status = 404;
};
RouteMatch matchRoute(const Request& request);

} // namespace kavro::accountservice
