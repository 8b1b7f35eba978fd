// The browser's sign-in page of the account service: the form that names the
// account (and, on a service other computers reach, asks for the pairing
// code), and its completion, which binds the attempt to the account once and
// sends the browser back to Kavro Vrel with the callback address.
#include "accountservice/AccountServiceEngine.h"

#include "account/KavroBrowserSignIn.h"
#include "base/Crypto.h"
#include "base/UuidText.h"

#include <QtCore/QUrl>
#include <QtCore/QUrlQuery>
#include <QtCore/QUuid>

#include <cstring>

namespace kavro::accountservice {

namespace {

// Wraps content in a complete HTML page. The title is escaped here and used in both <title> and
// <h1>, while content goes in as given, so callers escape any value they put into it.
QString page(const QString& title, const QString& content)
{
    return QStringLiteral("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
                          "<meta name=\"viewport\" content=\"width=device-width\"><title>%1</title>"
                          "<style>body{font-family:sans-serif;max-width:28em;margin:4em auto;padding:0 1em}"
                          "input,button{font-size:1em;padding:.4em}</style></head>\n<body>\n<h1>%1</h1>\n%2\n</body></html>\n")
        .arg(escapeHtml(title), content);
}

// Both handlers answer with this for an attempt that completeWebSignIn gives nothing for, that
// already has an account, or that has expired. The 404 page carries no form.
Reply endedPage()
{
    return Reply::html(page(QStringLiteral("Sign-in ended"),
                            QStringLiteral("<p>This sign-in is no longer open. Start signing in again in Kavro Vrel.</p>")),
                       404);
}

// The digits of a typed pairing code (people type spaces and dashes too);
// anything else makes it no code at all.
QByteArray typedDigits(const QString& typed)
{
    QByteArray digits;
    // Digits are collected as single bytes, and dashes and spaces are skipped, so "1234 5678" and
    // "1234-5678" both become "12345678". Any other character gives "-", which never equals the
    // stored code's digits because those hold only digits, so "1234x5678" matches nothing.
    for (const QChar c : typed) {
        if (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
            digits += static_cast<char>(c.unicode());
        else if (c != QLatin1Char('-') && !c.isSpace())
            return QByteArray("-");
    }
    return digits;
}

// An attempt identifier longer than any the service hands out.
Reply notAnAddressPage()
{
    return Reply::html(page(QStringLiteral("Sign-in address not valid"),
                            QStringLiteral("<p>This sign-in address is not valid. Start signing in again in Kavro "
                                           "Vrel.</p>")),
                       400);
}

} // namespace

QString AccountServiceEngine::newPairingCode()
{
    // Eight random digits (from 64 random bits, so every code is as likely),
    // shown as two groups of four.
    const QByteArray random = secureRandomBytes(8);
    // The eight random bytes are read as one 64-bit integer, and the remainder keeps its last
    // eight decimal digits, padded with zeros. A value ending in ...00004321 gives "00004321" and
    // the code "0000-4321".
    quint64 value = 0;
    std::memcpy(&value, random.constData(), sizeof value);
    const QString digits = QStringLiteral("%1").arg(value % 100'000'000, 8, 10, QLatin1Char('0'));
    m_pairingCode = digits.left(4) + QLatin1Char('-') + digits.mid(4);
    // A new code forgets earlier wrong tries, so its count starts at zero. m_pairingLockedUntil is
    // left as it is.
    m_wrongPairingCodes.clear();
    // The callback is optional, hence the check. It receives the code with its dash.
    if (onPairingCode)
        onPairingCode(*m_pairingCode);
    return *m_pairingCode;
}

std::optional<Reply> AccountServiceEngine::refusePairingCode(const std::optional<QString>& typed)
{
    // With no code set, sign-ins need no code, so nothing is refused.
    if (!m_pairingCode)
        return std::nullopt;
    const qint64 now = nowSeconds();
    // The lock is checked before the comparison, so while it lasts even the right code is answered
    // with 429.
    if (now < m_pairingLockedUntil) {
        return Reply::html(page(QStringLiteral("Wait a minute"),
                                QStringLiteral("<p>Too many wrong pairing codes. Wait a minute, then go back and try "
                                               "again.</p>")),
                           429);
    }
    // Both sides go through typedDigits, so the stored "1234-5678" is compared as "12345678". A
    // missing field (nullopt) counts as a wrong code.
    if (typed && constantTimeEquals(typedDigits(*typed), typedDigits(*m_pairingCode)))
        return std::nullopt;
    // Five wrong codes within a minute lock the page for a minute.
    m_wrongPairingCodes.removeIf([&](qint64 at) { return at <= now - kPairingLockSeconds; });
    // Older timestamps are dropped first, so only wrong codes within the last kPairingLockSeconds
    // count toward kMaxWrongPairingCodes. Reaching that limit clears the list and sets the lock,
    // so counting starts over once the lock ends.
    m_wrongPairingCodes.append(now);
    if (m_wrongPairingCodes.size() >= kMaxWrongPairingCodes) {
        m_wrongPairingCodes.clear();
        m_pairingLockedUntil = now + kPairingLockSeconds;
    }
    return Reply::html(page(QStringLiteral("Pairing code not accepted"),
                            QStringLiteral("<p>That is not the pairing code. Go back and enter the code the account "
                                           "service printed where it runs.</p>")),
                       401);
}

Reply AccountServiceEngine::signInPage(const Request& request)
{
    // FullyDecoded turns percent escapes back into characters before the length check and the
    // lookup.
    const QString attemptID =
        QUrlQuery(QString::fromLatin1(request.query)).queryItemValue(QStringLiteral("attempt"), QUrl::FullyDecoded);
    // An over-long identifier is answered before the attempt map or completeWebSignIn is
    // consulted.
    if (attemptID.toUtf8().size() > kMaxIdentifierBytes)
        return notAnAddressPage();
    const auto found = m_attempts.constFind(attemptID);
    // After the attempt is bound to an account, reloading this page shows the ended page rather
    // than a second form.
    if (!completeWebSignIn(attemptID) || !found->accountID.isEmpty() || found->expiresAt <= nowSeconds())
        return endedPage();
    // The pairing field appears only while a code is set, which is exactly when refusePairingCode
    // checks one.
    const QString pairing = m_pairingCode
        ? QStringLiteral("<p>This account service is shared on the network: enter the pairing code it printed where "
                         "it runs.</p>\n<p><label for=\"code\">Pairing code</label><br>"
                         "<input id=\"code\" name=\"code\" required autocomplete=\"off\" inputmode=\"numeric\" "
                         "maxlength=\"20\"></p>\n")
        : QString();
    // Every interpolated value is escaped except kCompletePath and the pairing markup, which are
    // fixed text. The form posts attempt, name and (when shown) code to kCompletePath, which
    // completeSignInPage handles.
    return Reply::html(page(
        QStringLiteral("Sign in on this computer"),
        QStringLiteral("<p>Kavro Vrel's sign-in button opens this page: the account service running on this "
                       "computer stands in for the online account. There is no password; the name you enter is the "
                       "account, so the same name on another device reaches the same scripts.</p>\n"
                       "<p>Signing in <strong>%1</strong>.</p>\n"
                       "<form method=\"post\" action=\"%2\">\n"
                       "<input type=\"hidden\" name=\"attempt\" value=\"%3\">\n"
                       "<p><label for=\"name\">Name</label><br>"
                       "<input id=\"name\" name=\"name\" required maxlength=\"%4\" autofocus></p>\n"
                       "%5<p><button type=\"submit\">Continue</button></p>\n</form>")
            .arg(escapeHtml(found->deviceName), QLatin1String(kCompletePath), escapeHtml(attemptID),
                 QString::number(kMaxAccountNameLength), pairing)));
}

Reply AccountServiceEngine::completeSignInPage(const Request& request)
{
    // Only a urlencoded body is parsed. Multipart and any other encoding are refused with 400.
    if (!request.headers.value("content-type").startsWith("application/x-www-form-urlencoded"))
        return Reply::error(400, QStringLiteral("The form is not valid."));
    // Form encoding writes spaces as "+".
    QByteArray form = request.body;
    // QUrlQuery does not read "+" as a space, so it is replaced before parsing. A "+" the user
    // typed arrives as %2B and is decoded afterwards, so it survives as "+".
    form.replace('+', ' ');
    const QUrlQuery query(QString::fromUtf8(form));
    const QString attemptID = query.queryItemValue(QStringLiteral("attempt"), QUrl::FullyDecoded);
    // Trimmed before the length check and the lookup, so a name typed with leading or trailing
    // spaces reaches the same account.
    const QString name = query.queryItemValue(QStringLiteral("name"), QUrl::FullyDecoded).trimmed();
    if (attemptID.toUtf8().size() > kMaxIdentifierBytes)
        return notAnAddressPage();
    // An over-long code is refused before refusePairingCode runs, so it does not count toward the
    // lock.
    if (query.queryItemValue(QStringLiteral("code"), QUrl::FullyDecoded).size() > kMaxPairingCodeLength) {
        return Reply::html(page(QStringLiteral("Pairing code not accepted"),
                                QStringLiteral("<p>A pairing code has at most %1 characters. Go back and enter the code "
                                               "the account service printed where it runs.</p>")
                                    .arg(kMaxPairingCodeLength)),
                           400);
    }
    // The attempt is checked before the pairing code, so a post for an ended attempt never counts
    // as a wrong try.
    const std::optional<QString> returnNonce = completeWebSignIn(attemptID);
    // The first completed form binds the attempt: posting it again (another
    // name, another tab) cannot move the attempt to another account.
    if (!returnNonce || !m_attempts.find(attemptID)->accountID.isEmpty()
        || m_attempts.find(attemptID)->expiresAt <= nowSeconds())
        return endedPage();
    const std::optional<QString> code = query.hasQueryItem(QStringLiteral("code"))
        ? std::optional(query.queryItemValue(QStringLiteral("code"), QUrl::FullyDecoded))
        : std::nullopt;
    // The code is checked before the name, so a wrong code counts as a wrong try even when the
    // name would be refused.
    if (std::optional<Reply> refused = refusePairingCode(code))
        return *refused;
    // QString::size counts UTF-16 units, the same measure as the form's maxlength, so the
    // browser's limit and this one agree.
    if (name.isEmpty() || name.size() > kMaxAccountNameLength) {
        return Reply::html(page(QStringLiteral("Sign in on this computer"),
                                QStringLiteral("<p>Enter a name of 1 to %1 characters. Go back and try again.</p>")
                                    .arg(kMaxAccountNameLength)),
                           400);
    }
    // An existing account with this name is reused. Otherwise a new account is made, with an
    // uppercase UUID as its identifier.
    QString accountID = accountNamed(name).value_or(QString());
    if (accountID.isEmpty()) {
        accountID = uuidUpperString(QUuid::createUuid());
        ensureAccount(accountID, name);
    }
    // Setting accountID is what makes both pages later answer this attempt with the ended page.
    m_attempts.find(attemptID)->accountID = accountID;
    // For attempt A and return nonce R this gives
    // "<kCallbackScheme>://complete?attempt=A&return=R".
    const QString callback = QStringLiteral("%1://complete?attempt=%2&return=%3")
                                 .arg(QLatin1String(KavroBrowserSignIn::kCallbackScheme), attemptID, *returnNonce);
    // The 303 makes the browser follow Location to the callback. The body's link serves a browser
    // that does not follow it.
    Reply reply = Reply::html(
        page(QStringLiteral("Signed in"),
             QStringLiteral("<p>Signed in as <strong>%1</strong>. <a href=\"%2\">Return to Kavro Vrel</a>.</p>")
                 .arg(escapeHtml(name), escapeHtml(callback))),
        303);
    reply.location = callback.toUtf8();
    return reply;
}

} // namespace kavro::accountservice
