// Previews between two verified engines over loopback TLS: the project JPEG
// with one write in flight, and H.264 frames of the real preview encoder
// through the session's relay and frame pump.
#include "link/tests/LinkTestSupport.h"

#include "preview/tests/LinkPreviewTestSupport.h"

namespace kavro::testing {
namespace {

TEST_F(LinkLoopbackTest, VerifiedPeersExchangePreviews)
{
    service.pairingSecret = QString(64, QLatin1Char('e'));
    auto a = makeDevice();
    auto b = makeDevice(a->session.accountID);
    QList<std::pair<QUuid, QByteArray>> jpegs;
    QList<VrelV2H264PreviewFrame> frames;
    b->engine->onSessionPreview = [&](const QUuid& project, const QByteArray& jpeg, const QString& peer) {
        EXPECT_EQ(peer, a->session.deviceID);
        jpegs.append({project, jpeg});
    };
    b->engine->onSessionH264Preview = [&](const QUuid&, const VrelV2H264PreviewFrame& frame, const QString&) {
        frames.append(frame);
    };
    const QUuid project = QUuid::createUuid();
    const QString peer = b->session.deviceID;
    const QByteArray jpeg("\xFF\xD8 preview \xFF\xD9");
    EXPECT_FALSE(a->engine->sendProjectPreview(jpeg, project, peer)) << "not before the peer is verified";

    a->engine->prepareAccount();
    b->engine->prepareAccount();
    ASSERT_TRUE(waitFor([&] { return isVerified(*a, *b) && isVerified(*b, *a); }));
    // Until the duplicate connection is gone each end may trust another one.
    ASSERT_TRUE(waitFor([&] { return a->engine->sessionCount() == 1 && b->engine->sessionCount() == 1; }));

    EXPECT_FALSE(a->engine->sendProjectPreview(QByteArray("not a JPEG"), project, peer));
    ASSERT_TRUE(a->engine->sendProjectPreview(jpeg, project, peer));
    EXPECT_FALSE(a->engine->sendProjectPreview(jpeg, project, peer)) << "one JPEG preview in flight";
    ASSERT_TRUE(waitFor([&] { return !jpegs.isEmpty(); }));
    EXPECT_EQ(jpegs.first(), std::make_pair(project, jpeg));
    ASSERT_TRUE(waitFor([&] { return a->engine->sendProjectPreview(jpeg, project, peer); }))
        << "the next one goes once the write completed";

    const QList<VrelV2H264PreviewFrame> encoded = linktest::encodedFrames(3);
    ASSERT_EQ(encoded.size(), 3);
    for (const VrelV2H264PreviewFrame& frame : encoded) {
        std::optional<bool> delivered;
        ASSERT_TRUE(waitFor([&] {
            return a->engine->sendH264Preview(frame, project, peer, [&delivered](bool ok) { delivered = ok; });
        }));
        ASSERT_TRUE(waitFor([&] { return delivered.has_value(); }));
        EXPECT_TRUE(*delivered);
    }
    ASSERT_TRUE(waitFor([&] { return frames.size() == 3; }));
    EXPECT_EQ(frames, encoded);
    EXPECT_TRUE(b->disconnected.isEmpty());

    // After sign-out no preview of the old identity is sent.
    a->engine->accountIdentityChanged(std::nullopt, std::nullopt);
    EXPECT_FALSE(a->engine->sendH264Preview(encoded.first(), project, peer, {}));
}

} // namespace
} // namespace kavro::testing
