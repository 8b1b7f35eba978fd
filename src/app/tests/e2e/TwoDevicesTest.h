#pragma once

// The fixture of the two-device scenarios: the two hosts of the e2e service,
// the real account service on host A, and instances of the application
// started on either host.
#include "testing/EndToEndHarness.h"
#include "testing/TestServices.h"

#include <QtCore/QTemporaryDir>
#include <gtest/gtest.h>

namespace kavro::e2e {

using nlohmann::json;
using testing::EndToEndHost;
using testing::EndToEndInstance;

inline constexpr auto kAccountName = "Shared Studio";

// The peer of that device name in an instance's state, if listed.
inline const json* peerNamed(const json& state, const QString& name)
{
    for (const json& peer : state["peers"]) {
        if (peer.value("name", std::string()) == name.toStdString())
            return &peer;
    }
    return nullptr;
}

class TwoDevices : public ::testing::Test {
protected:
    void SetUp() override
    {
        KAVRO_REQUIRE_SERVICE("e2e");
        hostA = EndToEndHost::fromEnvironment(QStringLiteral("A"));
        hostB = EndToEndHost::fromEnvironment(QStringLiteral("B"));
        ASSERT_TRUE(hostA && hostB) << "the e2e service exported no hosts";
        ASSERT_TRUE(serviceData.isValid());
        service = testing::startAccountServiceOn(QStringLiteral(KAVRO_ACCOUNT_SERVICE_BINARY), *hostA,
                                                 serviceData.path());
        ASSERT_TRUE(service->baseURL.isValid());
    }

    std::unique_ptr<EndToEndInstance> start(const QString& name, const EndToEndHost& host)
    {
        return std::make_unique<EndToEndInstance>(QStringLiteral(KAVRO_E2E_INSTANCE_BINARY), name, host, *service);
    }

    // Both instances signed in under one account name; gives their sessions
    // (the test has failed when either did not sign in).
    std::pair<json, json> signInBoth(EndToEndInstance& first, EndToEndInstance& second)
    {
        for (EndToEndInstance* instance : {&first, &second})
            instance->command(
                {{"do", "signIn"}, {"name", kAccountName}, {"pairingCode", service->pairingCode.toStdString()}});
        const auto signedIn = [](const json& s) { return s.value("signedIn", false); };
        json one = first.waitFor("signed in", signedIn);
        json two = second.waitFor("signed in", signedIn);
        return {std::move(one), std::move(two)};
    }

    std::optional<EndToEndHost> hostA;
    std::optional<EndToEndHost> hostB;
    QTemporaryDir serviceData;
    std::unique_ptr<testing::AccountServiceProcess> service;
};

} // namespace kavro::e2e
