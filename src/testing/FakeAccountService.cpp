/*
 * Builds the test account service from the service's own engine and server on a loopback address,
 * and adds a judge that scores every question 1. The members are built in the order they are
 * declared. The authority exists before its server configuration is read, and the engine exists
 * before the server that borrows it. The public reference members bind to fields of the engine and
 * server once both exist. baseURL and requestCount only read the live server's address, port and
 * recorded requests.
 */
#include "testing/FakeAccountService.h"

#include <QtCore/QUuid>

#include <stdexcept>

namespace kavro::testing {

namespace {

// Every client of a test comes from loopback, and a test machine under load
// may take seconds over one handshake: the fake keeps the service's bound on
// connections but none per address or on handshakes of its own. The
// service's limits are tested on the service itself.
constexpr accountservice::ServerLimits kFakeLimits {.connections = 64,
                                                    .handshaking = 64,
                                                    .perAddress = 64,
                                                    .handshakeMs = 30'000,
                                                    .requestMs = 30'000};

} // namespace

FakeAccountService::FakeAccountService(const Clock& clock, QObject* parent)
    : FakeAccountService(clock, QHostAddress(QHostAddress::LocalHost), parent)
{
}

// The loopback check sits in the engine's initializer as a throw-expression, so a non-loopback
// address throws before any engine or server is made.
FakeAccountService::FakeAccountService(const Clock& clock, const QHostAddress& loopback, QObject* parent)
    : QObject(parent)
    , m_clock(clock)
    , m_engine(loopback.isLoopback()
                   ? std::make_unique<accountservice::AccountServiceEngine>(clock, EcPrivateKey::generate())
                   : throw std::invalid_argument("FakeAccountService: only a loopback address"))
    , m_server(std::make_unique<accountservice::AccountServiceServer>(*m_engine, m_authority.serverConfiguration(),
                                                                      loopback, 0, kFakeLimits, this))
    , credentialIssuer(m_engine->credentialIssuer)
    , pairingSecret(m_engine->pairingSecret)
    , onRequest(m_server->onRequest)
{
    // Turned on so that the server keeps each request it receives, which requests() and
    // requestCount() then report.
    m_server->recordRequests = true;
    // A judge that scores every question 1.
    m_engine->judge = [](const Request& request) {
        const nlohmann::json body = request.json();
        nlohmann::json scores = nlohmann::json::object();
        // A malformed body is skipped rather than refused, and so is any question without a string
        // id. For example, {"questions":[{"id":"q1"},{"id":3}]} scores only {"q1":1.0}, and a body
        // with no questions gives an empty object.
        if (body.is_object() && body.contains("questions") && body["questions"].is_array()) {
            for (const nlohmann::json& question : body["questions"]) {
                if (question.is_object() && question.contains("id") && question["id"].is_string())
                    scores[question["id"].get<std::string>()] = 1.0;
            }
        }
        // "inputTokens" is the raw body size in bytes, not a count of tokens.
        return Reply::json({{"scores", scores}, {"model", "fake-judge"}, {"inputTokens", request.body.size()}});
    };
}

FakeAccountService::~FakeAccountService()
{
    // Runs before any member is destroyed, so the server stops while the engine it serves still
    // exists.
    m_server->stop();
}

QUrl FakeAccountService::baseURL() const
{
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    url.setHost(m_server->address().toString());
    url.setPort(m_server->port());
    url.setPath(QStringLiteral("/api"));
    return url;
}

int FakeAccountService::requestCount(const QByteArray& method, const QString& path) const
{
    int count = 0;
    // Each match adds a bool, so a request counts once only when both method and path are equal.
    for (const Request& request : m_server->requests())
        count += request.method == method && request.path == path;
    return count;
}

VrelV2AccountSession FakeAccountService::createSession()
{
    // Each call makes a new account and a new device, as uppercase UUIDs without braces.
    return createSession(QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(),
                         QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper());
}

} // namespace kavro::testing
