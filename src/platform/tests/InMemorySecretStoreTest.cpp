/*
 * Runs the shared secret store contract against the in-memory store and checks its injected
 * failure. With a status set, each of read, add, update and remove throws a failure error carrying
 * that status instead of reporting a missing item. Clearing the status restores normal behaviour
 * with the earlier item intact.
 */
#include "platform/tests/SecretStoreContract.h"

namespace kavro::testing {
namespace {

// The name generator turns each factory's name into the instance suffix, so results are labelled
// by store rather than by index.
INSTANTIATE_TEST_SUITE_P(InMemory, SecretStoreContract,
                         ::testing::Values(SecretStoreFactory{
                             "InMemory", [] { return std::make_unique<InMemorySecretStore>(); }}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(InMemorySecretStore, InjectedFailureIsAFailureNotAMissingItem)
{
    InMemorySecretStore store;
    store.add(QStringLiteral("s"), QStringLiteral("session"), kSecretA);
    // From here every operation must throw; the status is only compared back, not interpreted.
    store.setFailure(-25308);
    for (int op = 0; op < 4; ++op) {
        SCOPED_TRACE(op);
        try {
            switch (op) {
            case 0: (void)store.read(QStringLiteral("s"), QStringLiteral("session")); break;
            case 1: store.add(QStringLiteral("s"), QStringLiteral("other"), kSecretB); break;
            case 2: (void)store.update(QStringLiteral("s"), QStringLiteral("session"), kSecretB); break;
            case 3: (void)store.remove(QStringLiteral("s"), QStringLiteral("session")); break;
            }
            // Reached only when the call returned normally instead of throwing.
            ADD_FAILURE() << "the operation did not fail";
        } catch (const SecretStoreError& error) {
            EXPECT_EQ(error.kind(), SecretStoreError::Kind::failure);
            EXPECT_EQ(error.status(), -25308);
        }
    }
    // Clearing the failure must leave the item added before it readable, and the failed add of
    // "other" must not have created a second item, hence a count of one.
    store.setFailure(std::nullopt);
    EXPECT_SECRET_EQ(store.read(QStringLiteral("s"), QStringLiteral("session")), kSecretA);
    EXPECT_EQ(store.itemCount(), 1);
}

} // namespace
} // namespace kavro::testing
