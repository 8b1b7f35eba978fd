/*
 * Holds the fixed table of routes the service answers and matches a request's method and path
 * against it. screen uses the match to judge a request from its head alone. It refuses an unknown
 * path (404) or method (405), a session route when authorize fails (401), and a body longer than
 * the route's own limit (413). Otherwise it returns nullopt, and the request may be read in full.
 */
#include "accountservice/AccountServiceRoutes.h"

#include "accountservice/AccountServiceEngine.h"

#include <array>

namespace kavro::accountservice {

namespace {

// The first entry whose path and method both match wins. An entry whose path starts with '/' is
// matched against the whole target, the rest against the path relative to "/api/". A maxBody of 0
// refuses any announced body.
const auto kRoutes = std::to_array<Route>({
    // The sign-in page (whole targets).
    {"GET", AccountServiceEngine::kLaunchPath, false, false, 0},
    {"POST", AccountServiceEngine::kCompletePath, false, false, kMaxSmallBody},
    // Signing in: no session yet.
    {"POST", "auth/challenge", false, false, kMaxSmallBody},
    {"POST", "auth/kavro-web/start", false, false, kMaxSmallBody},
    {"POST", "auth/kavro-web/claim", false, false, kMaxSmallBody},
    {"POST", "auth/kavro-web/cancel", false, false, kMaxSmallBody},
    // Signed in.
    {"POST", "devices/credential", false, true, kMaxSmallBody},
    {"POST", "auth/signout", false, true, kMaxSmallBody},
    {"GET", "auth/session", false, true, 0},
    {"DELETE", "kavro/account", false, true, kMaxSmallBody},
    {"GET", "devices", false, true, 0},
    {"GET", "scripts", false, true, 0},
    {"PUT", "scripts", false, true, kMaxScriptBody},
    {"DELETE", "scripts/", true, true, 0},
    {"POST", "edit/script-judgments", false, true, kMaxScriptBody},
});

bool isPage(const Route& route)
{
    return route.path[0] == '/';
}

} // namespace

RouteMatch matchRoute(const Request& request)
{
    RouteMatch match;
    for (const Route& route : kRoutes) {
        // An empty path, as a target outside "/api/" gives, never matches an API route.
        const QString& path = isPage(route) ? request.target : request.path;
        if (path.isEmpty())
            continue;
        const QLatin1String routePath(route.path);
        // A prefix route needs something after the prefix: "scripts/ABC" matches "scripts/", but
        // "scripts/" alone does not.
        const bool samePath = route.prefix ? path.startsWith(routePath) && path.size() > routePath.size()
                                           : path == routePath;
        if (!samePath)
            continue;
        if (request.method == route.method) {
            match.route = &route;
            match.status = 200;
            return match;
        }
        // A matching path with another method records 405 but keeps looking, since a later entry
        // may share the path with the right method, as PUT "scripts" follows GET "scripts".
        match.status = 405;
    }
    return match;
}

std::optional<Reply> AccountServiceEngine::screen(const Request& head, qsizetype bodyLength) const
{
    const RouteMatch match = matchRoute(head);
    if (!match.route)
        return refusal(match.status);
    // The session is checked before the size, so an oversized body without a session gets 401.
    if (match.route->needsSession && !authorize(head))
        return Reply::error(401, QStringLiteral("Sign in again."));
    // bodyLength is the announced Content-Length, so this refuses before the body is read.
    if (bodyLength > match.route->maxBody)
        return Reply::error(413, QStringLiteral("The request is too large."));
    return std::nullopt;
}

Reply AccountServiceEngine::refusal(int status)
{
    // Any status other than 405 answers 404.
    if (status == 405)
        return Reply::error(405, QStringLiteral("Not allowed."));
    return Reply::error(404, QStringLiteral("Not found."));
}

} // namespace kavro::accountservice
