// Without a reachable Secret Service every operation is a failure, never a
// "not found": a caller must not take an unreachable keyring for an empty one
// (and, for example, make a new device key over the one it could not read).
#include "platform/LibsecretStore.h"

#include <QtCore/QTemporaryDir>
#include <gtest/gtest.h>

#include <functional>

namespace kavro {
namespace {

TEST(LibsecretStore, UnreachableServiceIsAFailureNotAMissingItem)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QByteArray saved = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir.filePath(QStringLiteral("no-bus")).toUtf8());

    LibsecretStore store;
    const QString service = QStringLiteral("KavroVrel.test.unreachable");
    const QByteArray secret("not-to-be-shown");
    const std::function<void()> operations[] = {
        [&] { (void)store.read(service, QStringLiteral("session")); },
        [&] { store.add(service, QStringLiteral("session"), secret); },
        [&] { (void)store.update(service, QStringLiteral("session"), secret); },
        [&] { (void)store.remove(service, QStringLiteral("session")); },
    };
    for (size_t i = 0; i < std::size(operations); ++i) {
        SCOPED_TRACE(i);
        try {
            operations[i]();
            ADD_FAILURE() << "the operation succeeded without a Secret Service";
        } catch (const SecretStoreError& error) {
            EXPECT_EQ(error.kind(), SecretStoreError::Kind::failure);
            EXPECT_FALSE(error.message().contains(QString::fromUtf8(secret)));
            EXPECT_FALSE(error.underlying().contains(QString::fromUtf8(secret)));
        }
    }

    if (saved.isNull())
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    else
        qputenv("DBUS_SESSION_BUS_ADDRESS", saved);
}

} // namespace
} // namespace kavro
