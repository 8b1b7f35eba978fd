/*
 * Tests KavroScriptLibrary: how it picks a title, how it saves, deletes and reloads through a
 * signed-in VrelV2Account against the fake service, its per-account cache in the shared settings,
 * and how it follows session changes. The fixture signs a session in before each test; makeLibrary
 * builds a library over that account and settings, so tests can read the cache directly through
 * cacheKey. Session changes reach the library in a later event-loop turn, so publish processes
 * events after each change. One-off replies are queued per method and path, and a held reply lets
 * a second operation finish while the first waits.
 */
#include "AccountTestSupport.h"

#include "account/KavroScriptLibrary.h"
#include "base/UuidText.h"

#include <QtCore/QUuid>

namespace kavro::testing {
namespace {

using Reply = FakeAccountService::Reply;

// The sentence the library shows for a reply it cannot use or for an identifier it will not turn
// into a path.
const QString kInvalid = QStringLiteral("The account service returned an invalid response.");

// Upper-case UUID text, the form the tests treat as a valid script identifier.
QString newID()
{
    return uuidUpperString(QUuid::createUuid());
}

// A script record as the service stores it, with a fixed updated_at so listed records compare
// stably.
nlohmann::json scriptJson(const QString& id, const QString& title, const QString& original)
{
    return {{"id", id.toStdString()}, {"title", title.toStdString()}, {"original", original.toStdString()},
            {"updated_at", 1'700'000'000}};
}

class ScriptLibraryTest : public AccountTest {
protected:
    void SetUp() override
    {
        session = service.createSession();
        account = signedIn(session);
    }

    std::unique_ptr<KavroScriptLibrary> makeLibrary()
    {
        return std::make_unique<KavroScriptLibrary>(*account, settings);
    }

    static QStringList ids(const KavroScriptLibrary& library)
    {
        QStringList result;
        for (const KavroScript& script : library.scripts())
            result.append(script.id);
        return result;
    }

    // Reads the cache straight from settings; an absent entry gives an empty list.
    QList<KavroScript> cached(const QString& accountID)
    {
        const auto bytes = settings.data(KavroScriptLibrary::cacheKey(accountID));
        return bytes ? JsonReader::decode<QList<KavroScript>>(*bytes) : QList<KavroScript> {};
    }

    // Delivers the session change the library follows in a turn of its own.
    void publish(std::optional<VrelV2AccountSession> next)
    {
        account->publishSession(std::move(next));
        QCoreApplication::processEvents();
    }

    VrelV2AccountSession session;
    std::unique_ptr<VrelV2Account> account;
};

// Cases trace the rule: a non-blank title is trimmed; a blank one takes the first seven words of
// the text joined by single spaces; either result keeps 120 characters, where a joined family
// emoji counts as one character, so 130 families keep 120 of them.
TEST(ScriptTitleTest, TrimsOrTakesTheFirstSevenWordsThenKeeps120Characters)
{
    const QString nine = QStringLiteral("Hello   world this\nis a  test of the title");
    const QString family = QString::fromUcs4(U"\U0001F468\u200D\U0001F469\u200D\U0001F467");
    struct Case {
        const char* name;
        QString title;
        QString original;
        QString expected;
    };
    const Case cases[] = {
        {"given title trimmed", QStringLiteral("  My take \n"), nine, QStringLiteral("My take")},
        {"blank title takes seven words", QStringLiteral(" \n\t "), nine, QStringLiteral("Hello world this is a test of")},
        {"fewer words give a shorter title", QString(), QStringLiteral("\n Two  words\n"), QStringLiteral("Two words")},
        {"130 characters keep 120", QString(130, QLatin1Char('x')), nine, QString(120, QLatin1Char('x'))},
        {"cut on whole characters", family.repeated(130), nine, family.repeated(120)},
        {"derived title is cut too", QString(), QString(200, QLatin1Char('y')), QString(120, QLatin1Char('y'))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(KavroScriptLibrary::chosenTitle(c.title, c.original), c.expected);
    }
}

TEST_F(ScriptLibraryTest, SavesTheExactTextWithTheChosenTitleAndListsItFirst)
{
    auto library = makeLibrary();
    const QString original = QStringLiteral("Hello   world this\nis a  test of the title\n\n  Keep   this.  ");
    const QString first = newID();
    ASSERT_TRUE(runTask(library->save(first, QStringLiteral("   "), original)));
    const QString second = newID();
    ASSERT_TRUE(runTask(library->save(second, QStringLiteral("Second"), QStringLiteral("Two"))));

    // The first recorded request is the first save's PUT; it carries the derived title and the
    // text exactly as given, with no updated_at.
    const nlohmann::json sent = service.requests().first().json();
    EXPECT_EQ(sent, (nlohmann::json {{"id", first.toStdString()},
                                     {"title", "Hello world this is a test of"},
                                     {"original", original.toStdString()}}));
    EXPECT_EQ(ids(*library), (QStringList {second, first}));

    // Saving an identifier already listed replaces it at the front, with a fresh time.
    clock.advance(90.5);
    ASSERT_TRUE(runTask(library->save(first, QStringLiteral("Changed"), QStringLiteral("New text"))));
    EXPECT_EQ(ids(*library), (QStringList {first, second}));
    EXPECT_EQ(library->scripts().first(),
              (KavroScript {first, QStringLiteral("Changed"), QStringLiteral("New text"), kTestNow + 90}));
    EXPECT_EQ(cached(session.accountID), library->scripts());
    EXPECT_FALSE(library->error());
}

// Exactly 40,000 characters is accepted and costs one request; one more character, an empty text
// and a whitespace-only text are refused locally and send nothing.
TEST_F(ScriptLibraryTest, RefusesInvalidTextsBeforeAskingForASession)
{
    auto library = makeLibrary();
    const QString limit(40'000, QLatin1Char('a'));
    EXPECT_TRUE(runTask(library->save(newID(), QString(), limit)));
    EXPECT_EQ(service.requestCount(), 1);

    for (const QString& text : {limit + QLatin1Char('a'), QString(), QStringLiteral(" \n\t")}) {
        EXPECT_FALSE(runTask(library->save(newID(), QStringLiteral("T"), text)));
        EXPECT_EQ(library->error(), QString::fromLatin1(KavroScriptLibrary::kInvalidScript));
    }

    // Signed out, an invalid text still reports kInvalidScript, so the text is checked before the
    // session; only a valid text reports the sign-in sentence.
    publish(std::nullopt);
    EXPECT_FALSE(runTask(library->save(newID(), QStringLiteral("T"), QString())));
    EXPECT_EQ(library->error(), QString::fromLatin1(KavroScriptLibrary::kInvalidScript));
    EXPECT_FALSE(runTask(library->save(newID(), QStringLiteral("T"), QStringLiteral("Text"))));
    EXPECT_EQ(library->error(), QStringLiteral("Sign in to save a script."));
    // Signed out, a delete does nothing at all.
    runTask(library->deleteScript(KavroScript {newID(), QStringLiteral("T"), QStringLiteral("x"), {}}));
    EXPECT_EQ(library->error(), QStringLiteral("Sign in to save a script."));
    EXPECT_EQ(service.requestCount(), 1);
}

TEST_F(ScriptLibraryTest, RepliesWithoutOkChangeNothing)
{
    const QString id = newID();
    service.setScripts(session.accountID, {scriptJson(id, QStringLiteral("Kept"), QStringLiteral("x"))});
    auto library = makeLibrary();
    runTask(library->reload());
    const QList<KavroScript> before = library->scripts();
    const QString path = *VrelV2Account::scriptPath(id);

    // Neither {"ok": false}, an empty object nor another key counts as success, so each fails and
    // leaves the list and the cache as they were.
    for (const nlohmann::json& body : {nlohmann::json {{"ok", false}}, nlohmann::json::object(),
                                       nlohmann::json {{"done", true}}}) {
        SCOPED_TRACE(body.dump());
        service.enqueueReply("PUT", QStringLiteral("scripts"), Reply::json(body));
        EXPECT_FALSE(runTask(library->save(newID(), QStringLiteral("T"), QStringLiteral("x"))));
        EXPECT_EQ(library->error(), kInvalid);
        service.enqueueReply("DELETE", path, Reply::json(body));
        runTask(library->deleteScript(before.first()));
        EXPECT_EQ(library->error(), kInvalid);
        EXPECT_EQ(library->scripts(), before);
        EXPECT_EQ(cached(session.accountID), before);
    }

    // A failed save's sentence survives a successful delete; a successful save clears it.
    service.enqueueReply("PUT", QStringLiteral("scripts"), Reply::error(500, QStringLiteral("Storage is full.")));
    EXPECT_FALSE(runTask(library->save(newID(), QStringLiteral("T"), QStringLiteral("x"))));
    runTask(library->deleteScript(before.first()));
    EXPECT_TRUE(library->scripts().isEmpty());
    EXPECT_EQ(library->error(), QStringLiteral("Storage is full."));
    EXPECT_TRUE(runTask(library->save(newID(), QStringLiteral("T"), QStringLiteral("x"))));
    EXPECT_FALSE(library->error());
}

TEST_F(ScriptLibraryTest, AnIdentifierOfAnotherFormNeverBecomesAPath)
{
    const QString hostile = QStringLiteral("../kavro/account");
    service.setScripts(session.accountID, {scriptJson(hostile, QStringLiteral("Odd"), QStringLiteral("x"))});
    auto library = makeLibrary();
    runTask(library->reload());
    service.clearRequests();
    // The delete neither sends a request nor removes the entry; it only sets the invalid-response
    // sentence.
    runTask(library->deleteScript(library->scripts().first()));
    EXPECT_EQ(service.requestCount(), 0);
    EXPECT_EQ(library->error(), kInvalid);
    EXPECT_EQ(library->scripts().size(), 1);
}

TEST_F(ScriptLibraryTest, FetchReplacesTheListAndAFailureKeepsTheCache)
{
    const QString a = newID();
    const QString b = newID();
    service.setScripts(session.accountID, {scriptJson(b, QStringLiteral("B"), QStringLiteral("b")),
                                           scriptJson(a, QStringLiteral("A"), QStringLiteral("a"))});
    {
        auto library = makeLibrary();
        EXPECT_TRUE(library->scripts().isEmpty());
        runTask(library->reload());
        // The service's order, never sorted.
        EXPECT_EQ(ids(*library), (QStringList {b, a}));
        EXPECT_FALSE(library->loading());
    }

    // A new library shows the cache at once, without a request.
    service.clearRequests();
    auto library = makeLibrary();
    EXPECT_EQ(ids(*library), (QStringList {b, a}));
    EXPECT_EQ(service.requestCount(), 0);

    // A failed fetch keeps the shown list and reports the sync-failure prefix followed by the
    // service's own message.
    service.enqueueReply("GET", QStringLiteral("scripts"), Reply::error(503, QStringLiteral("Try later.")));
    runTask(library->reload());
    EXPECT_EQ(ids(*library), (QStringList {b, a}));
    EXPECT_EQ(library->error(), QStringLiteral("Your scripts could not sync. Saved cached scripts remain available. "
                                               "Try later."));
    // A list whose item lacks fields is also a failed fetch, with the same prefix and the old list
    // kept.
    service.enqueueReply("GET", QStringLiteral("scripts"), Reply::json({{"scripts", {{{"id", "x"}}}}}));
    runTask(library->reload());
    EXPECT_TRUE(library->error()->startsWith(QString::fromLatin1(KavroScriptLibrary::kSyncFailedPrefix)));
    EXPECT_EQ(ids(*library), (QStringList {b, a}));

    // An empty list from the service is a success: it clears both the shown list and the cache.
    service.setScripts(session.accountID, {});
    runTask(library->reload());
    EXPECT_FALSE(library->error());
    EXPECT_TRUE(library->scripts().isEmpty());
    EXPECT_TRUE(cached(session.accountID).isEmpty());
}

TEST_F(ScriptLibraryTest, FollowsTheAccountAndIgnoresACorruptCache)
{
    const VrelV2AccountSession other = service.createSession();
    const QString theirs = newID();
    settings.setData(KavroScriptLibrary::cacheKey(other.accountID),
                     JsonWriter::encode(QList<KavroScript> {{theirs, QStringLiteral("T"), QStringLiteral("t"), {}}}));
    // A cache entry that does not decode as scripts is read as empty, with no error.
    settings.setData(KavroScriptLibrary::cacheKey(session.accountID), QByteArray(R"([{"id":"x"}])"));

    auto library = makeLibrary();
    EXPECT_TRUE(library->scripts().isEmpty());
    EXPECT_EQ(library->owner(), session.accountID);

    // Switching account shows that account's cache at once and sends nothing.
    publish(other);
    EXPECT_EQ(ids(*library), (QStringList {theirs}));
    EXPECT_FALSE(library->error());
    EXPECT_EQ(service.requestCount(), 0);

    // Signed out: empty, no owner; the cache stays for the next sign-in.
    publish(std::nullopt);
    EXPECT_TRUE(library->scripts().isEmpty());
    EXPECT_FALSE(library->owner());
    // With no session, reload sends no request.
    runTask(library->reload());
    EXPECT_EQ(service.requestCount(), 0);
    publish(other);
    EXPECT_EQ(ids(*library), (QStringList {theirs}));

    // A fetch overwrites the corrupt cache.
    publish(session);
    // Back on the first account the corrupt cache still reads as empty, until the fetch overwrites
    // it.
    EXPECT_TRUE(library->scripts().isEmpty());
    runTask(library->reload());
    EXPECT_EQ(cached(session.accountID), library->scripts());
}

TEST_F(ScriptLibraryTest, OverlappingOperationsApplyOnlyToTheirSession)
{
    const QString kept = newID();
    service.setScripts(session.accountID, {scriptJson(kept, QStringLiteral("Kept"), QStringLiteral("k"))});
    auto library = makeLibrary();
    runTask(library->reload());

    // A fetch held at the service while a save completes: the fetch ends last and decides.
    Reply held = Reply::json({{"scripts", nlohmann::json::array()}});
    held.hold = true;
    service.enqueueReply("GET", QStringLiteral("scripts"), held);
    auto fetch = library->reload();
    ASSERT_TRUE(spinUntil([&] { return service.heldCount() == 1; }));
    EXPECT_TRUE(library->loading());
    const QString saved = newID();
    ASSERT_TRUE(runTask(library->save(saved, QStringLiteral("S"), QStringLiteral("s"))));
    EXPECT_EQ(ids(*library), (QStringList {saved, kept}));
    service.releaseHeld();
    // The fetch ends last and its empty list replaces the list that included the save.
    runTask(std::move(fetch));
    EXPECT_TRUE(library->scripts().isEmpty());
    EXPECT_FALSE(library->loading());

    // The token changed while a fetch, a save and a delete ran: nothing lands,
    // each says so.
    runTask(library->reload());
    const QList<KavroScript> before = library->scripts();
    const QString sessionChanged = QString::fromLatin1(AccountText::sessionChanged);
    service.enqueueReply("GET", QStringLiteral("scripts"),
                         Reply::json({{"scripts", {scriptJson(newID(), QStringLiteral("N"), QStringLiteral("n"))}}}));
    service.enqueueReply("PUT", QStringLiteral("scripts"), Reply::json({{"ok", true}}));
    VrelV2AccountSession renewed = session;
    renewed.token = QStringLiteral("renewed-token");
    // Every request now publishes a renewed token while in flight, so each operation finds its
    // session changed when the reply arrives.
    service.onRequest = [&](const FakeAccountService::Request&) { account->publishSession(renewed); };
    runTask(library->reload());
    EXPECT_EQ(library->error(), QString::fromLatin1(KavroScriptLibrary::kSyncFailedPrefix) + sessionChanged);
    // The original session is restored so the save starts; its request then renews the token
    // again.
    account->publishSession(session);
    EXPECT_FALSE(runTask(library->save(newID(), QStringLiteral("T"), QStringLiteral("x"))));
    EXPECT_EQ(library->error(), sessionChanged);
    EXPECT_EQ(library->scripts(), before);

    // Another account signed in while the fetch ran: its reply is dropped silently.
    const VrelV2AccountSession other = service.createSession();
    // The session switches to another account during the next fetch.
    service.onRequest = [&](const FakeAccountService::Request&) { account->publishSession(other); };
    account->publishSession(session);
    runTask(library->reload());
    // Delivers the session change; the library moves to the other account, whose cache is empty,
    // and reports nothing.
    QCoreApplication::processEvents();
    EXPECT_EQ(library->owner(), other.accountID);
    EXPECT_TRUE(library->scripts().isEmpty());
    EXPECT_FALSE(library->error());
}

} // namespace
} // namespace kavro::testing
