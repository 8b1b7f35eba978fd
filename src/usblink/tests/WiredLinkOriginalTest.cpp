// Originals over the USB camera link: the sending camera and the receiving
// controller back to back (two links over a socket pair), and the receiver
// against a simulated camera that sends whatever a test wants.
#include "testing/SimulatedWiredCamera.h"
#include "usblink/tests/WiredLinkTestSupport.h"

#include "camera/tests/KilledChildProcess.h"

#include "account/VrelV2DeviceTrust.h"
#include "base/Crypto.h"
#include "base/FileDigest.h"
#include "base/Files.h"
#include "base/UuidText.h"
#include "camera/KavroCameraService.h"
#include "capture/MacCaptureController.h"
#include "model/KavroCameraError.h"
#include "platform/AccountKey.h"
#include "platform/StandardFolders.h"
#include "protocol/VrelV2PeerFailure.h"
#include "testing/FakeCameraBackend.h"
#include "testing/FakeUsbPtpCamera.h"
#include "testing/SyntheticMedia.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtCore/QtEndian>

#include <fcntl.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <qcoro/qcorotimer.h>

namespace kavro::testing {
namespace {

using Link = KavroWiredCameraLink;
using FileMeta = KavroWiredCameraLink::FileMeta;
using FileDone = KavroWiredCameraLink::FileDone;
using FileAck = KavroWiredCameraLink::FileAck;

// One mebibyte, 1,048,576 bytes, is the largest chunk a frame may carry. A take of MiB + 1 bytes
// therefore travels as one full chunk and a one-byte chunk.
constexpr qint64 MiB = 1'048'576;
// Every refusal by the identity check ends with this text: the sender's rejected receipts, and the
// receiver's "USB verification failed: " status after a bad announcement or chunk.
const QString kIdentity = VrelV2PeerFailure::identity().message();
// connectCamera waits for this status once the handshake over a fresh socket pair has finished.
const QString kConnected = QStringLiteral("USB connected · Test iPhone");
// The receiver shows this status once a staged original has passed its check and been given its
// final name.
const QString kVerified = QStringLiteral("USB original received and verified.");
// A negative acknowledgement carries this detail when the receiver's check fails, and the
// hand-answered sender tests send it back.
const QString kFailedDetail = QStringLiteral("Original verification failed.");

// Through the file digest (OpenSSL's SHA-256, checked by its own tests): Qt's
// own SHA-256 took three quarters of the time of the test that hashes a
// 300 MiB movie twice.
QString sha256Of(const QString& path)
{
    // A missing or unreadable file yields an empty string instead of a FileError. Comparing it
    // with a real digest then fails the expectation rather than aborting the test.
    try {
        return fileSHA256Hex(path);
    } catch (const FileError&) {
        return {};
    }
}

QByteArray readAll(const QString& path)
{
    QFile file(path);
    // A file that cannot be opened reads as empty, so it never matches the contents of a non-empty
    // file.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The names in a folder, hidden ones included.
QStringList namesIn(const QString& folder)
{
    // Hidden is needed because staging files are named ".incoming-<TRANSFER>". Sorting by name
    // lets two listings be compared with ==.
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// What a task ended with: nothing yet, success, or the error's text.
struct Outcome {
    // Set once the launched task has ended, whether it returned or threw.
    bool done = false;
    // The exception the task ended with. It stays null while the task runs and after it returns
    // normally.
    std::exception_ptr error;

    // Rethrows the stored exception to tell its kind: a kavro Error gives its message, another
    // std::exception gives its what() read in the local 8-bit encoding, and no exception gives the
    // empty string. An exception of any other type leaves this function.
    QString text() const
    {
        try {
            if (error)
                std::rethrow_exception(error);
        } catch (const Error& e) {
            return e.message();
        } catch (const std::exception& e) {
            return QString::fromLocal8Bit(e.what());
        }
        return {};
    }
    // True only when the stored exception is an E or derives from one. Any other exception is
    // swallowed by the catch-all and answers false, as does no exception at all.
    template <typename E>
    bool threw() const
    {
        try {
            if (error)
                std::rethrow_exception(error);
        } catch (const E&) {
            return true;
        } catch (...) {
        }
        return false;
    }
};

// Runs the task inside a coroutine that writes its result into a shared record. A test can thus
// start a send, drive the event loop with spinUntil, and look at done and error later without
// awaiting the task.
std::shared_ptr<Outcome> launch(QCoro::Task<void> task)
{
    auto outcome = std::make_shared<Outcome>();
    // The task and the record are taken by value, so they live in the coroutine frame after launch
    // returns. The shared_ptr keeps the record alive for whichever of caller and coroutine lets go
    // last.
    [](QCoro::Task<void> awaited, std::shared_ptr<Outcome> into) -> QCoro::Task<void> {
        try {
            // Any exception is stored rather than escaping, so a refused or cancelled send can be
            // read through text() or threw<E>().
            co_await awaited;
        } catch (...) {
            into->error = std::current_exception();
        }
        // Set after the error is stored, so a poller that sees done also sees the error.
        into->done = true;
    }(std::move(task), outcome);
    return outcome;
}

// Only duration and audio change; everything else keeps SyntheticMovie's defaults.
SyntheticMovie shortMovie(double seconds, bool audio = true)
{
    SyntheticMovie movie;
    movie.duration = seconds;
    movie.audio = audio;
    return movie;
}

// A playable movie of exactly `size` bytes: a short synthetic movie followed
// by a "free" atom of pseudo-random bytes.
void writeLargeMovie(const QString& path, qint64 size)
{
    // Starts from a real half-second movie so the file stays playable. It then pads the file with
    // one ISO base media "free" box whose length makes the total exactly `size`.
    writeSyntheticMovie(path, shortMovie(0.5));
    const qint64 head = QFileInfo(path).size();
    // The box spans the rest of the file, its own header included. For 300 MiB + 12345 bytes and a
    // head of H bytes, the box is 300 MiB + 12345 - H bytes long.
    const qint64 atom = size - head;
    // The 16-byte header must fit. A fatal assertion here returns from this helper only.
    ASSERT_GT(atom, 16);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::Append));
    QByteArray header(16, '\0');
    // A 32-bit size of 1 means a 64-bit size follows the type, which a pad of hundreds of MiB
    // needs.
    qToBigEndian<quint32>(1, header.data());
    memcpy(header.data() + 4, "free", 4);
    qToBigEndian<quint64>(quint64(atom), header.data() + 8);
    ASSERT_EQ(file.write(header), 16);
    // A fixed seed and a linear congruential step make the pad identical on every run. Each byte
    // is the top 8 bits of the state.
    quint32 state = 7;
    QByteArray block(4 * int(MiB), Qt::Uninitialized);
    // Bytes go out in 4 MiB blocks, with the last block cut to what is left, so the pad is exactly
    // atom - 16 bytes.
    for (qint64 left = atom - 16; left > 0;) {
        for (char& c : block) {
            state = state * 1664525u + 1013904223u;
            c = char(state >> 24);
        }
        const qint64 count = std::min<qint64>(left, block.size());
        ASSERT_EQ(file.write(block.constData(), count), count);
        left -= count;
    }
}

// This fixture's link receives originals. SetUp gives it a home of its own and a simulated camera.
// Tests then connect either that camera (connectCamera) or the real sending link of a second
// device (connectSender).
class WiredOriginal : public WiredLinkTest {
protected:
    void SetUp() override
    {
        // A home of its own: originals land below its data folder.
        ASSERT_TRUE(home.isValid());
        // Kept so TearDown can put HOME back.
        formerHome = qgetenv("HOME");
        // A killed child works in its parent's home.
        homePath = cameratest::isKilledChild() ? qEnvironmentVariable(kHomeVariable) : home.path();
        // HOME is set before the base SetUp, so the folders the link derives from it land in the
        // temporary home; FolderIsNamedAfterTheAccountDigest checks this.
        qputenv("HOME", QFile::encodeName(homePath));
        WiredLinkTest::SetUp();
        // The camera needs the base fixture's service, session and clock, so it is created after
        // WiredLinkTest::SetUp.
        camera = std::make_unique<SimulatedWiredCamera>(service, session.accountID, clock);
        makeLink(linkOptions());
        // Each frame the link receives is logged by type into `arrived` and then handled as usual,
        // so tests can assert the exact order of frames.
        link->frameInterceptor = [this](const CamLinkFrame::Message& frame) {
            arrived.append(frame.type);
            KavroWiredCameraLinkTestAccess::dispatch(*link, frame);
        };
        start();
    }

    void TearDown() override
    {
        // Teardown goes in order: the sending link, the camera service, the receiving link, then
        // the simulated camera. processEvents then runs what they left queued before HOME is
        // restored.
        sender.reset();
        cameraService.reset();
        link.reset();
        camera.reset();
        QCoreApplication::processEvents();
        qputenv("HOME", formerHome);
    }

    // Sandboxed without a hotspot: the links wait for the sockets the tests
    // hand them. Both measure through `validate`.
    Link::Options linkOptions()
    {
        Link::Options o = options();
        o.sandboxed = [] { return true; };
        // SenderWaitsForTheReceiversOwnAnswer advances the clock by 599.9 s and then by 0.1 s,
        // landing just short of this limit and then exactly on it.
        o.acknowledgementLimit = 600s;
        o.acknowledgementPoll = 10ms;
        // Calls the member `validate` at each check instead of copying it, so a test may replace
        // `validate` after the link exists.
        o.validateOriginal = [this](QString path) { return validate(std::move(path)); };
        return o;
    }

    void connectCamera()
    {
        int ends[2];
        // A connected pair of local stream sockets: one end goes to the link, the other to the
        // simulated camera.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        // Cleared first so waitForStatus and endedWith see only this connection's statuses.
        statuses.clear();
        // A duplicate of the camera's end, kept for sendLarge's raw writes. reset closes the
        // previous connection's duplicate.
        cameraEnd.reset(::fcntl(ends[1], F_DUPFD_CLOEXEC, 0));
        camera->adopt(ends[1]);
        // The link takes ends[0] as though usbmux had connected it, tagged with the link's current
        // generation.
        link->finishUsbmuxAttempt(ends[0], link->generation());
        ASSERT_TRUE(waitForStatus(kConnected)) << qPrintable(statuses.join(" | "));
        // Handshake frames are dropped so `arrived` holds only what comes afterwards.
        arrived.clear();
    }

    // The camera's side: a second device of the account with its own link
    // and camera service, connected to `link` over a socket pair.
    void connectSender()
    {
        // The sender is a second device of the same account. Its key and session go into its own
        // secret store, and the test service knows its public key, so the two links can prove
        // themselves to each other.
        const QString accountID = session.accountID;
        const QString senderDevice = QStringLiteral("0A1B2C3D-0000-4000-8000-0000000000D2");
        senderSecrets.write(keychain(), QStringLiteral("deviceKey"), senderKey.rawRepresentation());
        service.registerDevice(accountID, senderDevice, QStringLiteral("Test iPhone"), senderKey.publicKey());
        senderSecrets.write(
            keychain(), QStringLiteral("session"), JsonWriter::encode(service.createSession(accountID, senderDevice)));
        VrelV2Account::Options accountOptions;
        accountOptions.baseURL = service.baseURL();
        accountOptions.sslConfiguration = service.clientConfiguration();
        accountOptions.issuerKey = service.minter().issuerKey();
        senderAccount = std::make_unique<VrelV2Account>(senderSecrets, senderSettings, clock, accountOptions);
        Link::Options o = linkOptions();
        // "Test iPhone" becomes the peer name the receiver shows, both in kConnected and in its
        // transfer progress.
        o.computerName = [] { return QStringLiteral("Test iPhone"); };
        sender = std::make_unique<Link>(*senderAccount, role, clock, o);
        runTask(sender->start(), 10s);
        // The camera service runs on the sender's account and settings, so take() and stored() put
        // takes and receipts in that account's folders.
        cameraService = std::make_unique<KavroCameraService>(*senderAccount, senderSettings, clock,
            std::make_shared<FakeCameraBackend>(), std::make_shared<ScriptedCapturePermissions>(),
            std::make_unique<FakeUsbPtpDeviceBrowser>());

        int ends[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        // Both ends are handed over before either handshake can finish; the wait needs both links
        // authenticated.
        link->finishUsbmuxAttempt(ends[0], link->generation());
        sender->finishUsbmuxAttempt(ends[1], sender->generation());
        ASSERT_TRUE(spinUntil([&] { return link->isAuthenticated() && sender->isAuthenticated(); }, 10s))
            << qPrintable(link->status() + " / " + sender->status());
        arrived.clear();
    }

    // A take's movie as the camera service keeps it: "<CAPTURE>.mov" in the
    // captures folder, or "<CAPTURE>-<UUID>.mp4" among the Sony originals.
    QString takePath(const QUuid& capture, bool sony = false) const
    {
        if (!sony) {
            return MacCaptureController::capturesDirectory(session.accountID) + QLatin1Char('/')
                + MacCaptureController::movieFileName(capture);
        }
        return standardPath(StandardFolder::applicationSupport, KavroCameraService::accountFolderPath(session.accountID))
            + QLatin1Char('/') + KavroCameraService::sonyOriginalsFolderName() + QLatin1Char('/')
            + KavroCameraService::newSonyOriginalFileName(capture);
    }

    VrelV2OriginalReceipt receiptFor(const QUuid& capture, const QString& path) const
    {
        VrelV2OriginalReceipt receipt;
        receipt.captureID = capture;
        receipt.sourceDeviceID = QStringLiteral("camera");
        receipt.sourceObjectID = QStringLiteral("take");
        // Size and digest are measured from the file as it is now, so the receipt matches the take
        // only until either one changes.
        receipt.bytes = QFileInfo(path).size();
        receipt.localURL = path;
        receipt.sha256 = sha256Of(path);
        return receipt;
    }

    // Stores the receipt where the camera service keeps it and reads it back
    // through the service.
    std::optional<VrelV2OriginalReceipt> stored(const VrelV2OriginalReceipt& receipt)
    {
        writeFileAtomically(cameraService->receiptURL(receipt.captureID), JsonWriter::encode(receipt));
        // The service reads the receipt back the way it would in use; an empty optional comes back
        // when storedReceipt yields none.
        return cameraService->storedReceipt(receipt.captureID);
    }

    // A take of `size` random bytes and its stored receipt.
    VrelV2OriginalReceipt take(qint64 size, bool sony = false)
    {
        const QUuid capture = QUuid::createUuid();
        const QString path = takePath(capture, sony);
        createFolder(QFileInfo(path).absolutePath());
        // The size doubles as the random seed, so two takes of the same size hold the same bytes.
        writeRandomFile(path, size, quint32(size));
        const std::optional<VrelV2OriginalReceipt> receipt = stored(receiptFor(capture, path));
        EXPECT_TRUE(receipt);
        // The helper returns a value, so it uses EXPECT rather than ASSERT; a failed store yields
        // a default receipt.
        return receipt.value_or(VrelV2OriginalReceipt {});
    }

    QString destinationOf(const QUuid& capture, const QUuid& transfer, const QString& suffix = QStringLiteral("mov"))
    {
        // The final name is the upper-case capture, a dash, the upper-case transfer, a dot and the
        // suffix.
        return link->originalsDirectory() + QLatin1Char('/') + uuidUpperString(capture) + QLatin1Char('-')
            + uuidUpperString(transfer) + QLatin1Char('.') + suffix;
    }
    QString stagingOf(const QUuid& transfer)
    {
        // The partial file while chunks arrive. Its leading dot is why namesIn lists hidden files.
        return link->originalsDirectory() + QStringLiteral("/.incoming-") + uuidUpperString(transfer);
    }

    // ---- the simulated camera as sender -------------------------------------------------
    void announce(const FileMeta& meta) { camera->send(CamLinkFrameType::fileMeta, JsonWriter::encode(meta)); }
    // Frames larger than the socket's buffer go out from a thread of their
    // own, since the link reads only while the main thread runs.
    void sendLarge(CamLinkFrameType type, const QByteArray& payload)
    {
        std::atomic<bool> done = false;
        // The thread owns the encoded frame and the descriptor number. `done` is atomic because
        // both threads touch it.
        std::thread writer([fd = cameraEnd.fd(), frame = CamLinkFrame::encode(type, payload), &done] {
            qsizetype offset = 0;
            while (offset < frame.size()) {
                // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE in the test process. A
                // short send advances the offset and the loop goes on.
                const ssize_t sent = ::send(fd, frame.constData() + offset, size_t(frame.size() - offset), MSG_NOSIGNAL);
                // A write interrupted by a signal is retried.
                if (sent < 0 && errno == EINTR)
                    continue;
                // An error or a zero-byte write ends the loop without retrying; `done` is set
                // either way.
                if (sent <= 0)
                    break;
                offset += sent;
            }
            done = true;
        });
        // Spinning the event loop lets the link read while the thread writes. After 20 s the
        // helper goes on to the join regardless.
        spinUntil([&] { return done.load(); }, 20s);
        // Joining before returning keeps `done`, captured by reference, alive for the thread's
        // whole run.
        writer.join();
    }
    void sendFile(const QString& path)
    {
        const QByteArray bytes = readAll(path);
        // The whole file is read at once and cut into MiB pieces: a 3 MiB file makes three chunks,
        // and a 5000-byte file makes one.
        for (qsizetype at = 0; at < bytes.size(); at += MiB)
            sendLarge(CamLinkFrameType::fileChunk, bytes.mid(at, MiB));
    }
    void finish(const QUuid& transfer)
    {
        // fileDone carries only the transfer identity; the receiver starts its check of the staged
        // file after it.
        camera->send(CamLinkFrameType::fileDone, JsonWriter::encode(FileDone { transfer }));
    }
    // The acknowledgements the camera received.
    QList<FileAck> acks() const
    {
        // Returned in the order received. A fileAck payload that does not decode throws out of
        // here.
        QList<FileAck> found;
        for (const CamLinkFrame::Message& frame : camera->received) {
            if (frame.type == CamLinkFrameType::fileAck)
                found.append(JsonReader::decode<FileAck>(frame.payload));
        }
        return found;
    }
    // The connection ended on a refusal with `reason`.
    ::testing::AssertionResult endedWith(const QString& reason)
    {
        // kDisconnected must arrive, and the status just before its first appearance must begin
        // with "USB verification failed: ". With a non-empty reason it must equal that prefix plus
        // the reason; an empty reason accepts any failure text, such as a decoder's error.
        if (!waitForStatus(kDisconnected))
            return ::testing::AssertionFailure() << "still connected: " << statuses.join(" | ").toStdString();
        const qsizetype at = statuses.indexOf(kDisconnected);
        // at < 1 covers a disconnect that is the very first status, with no failure before it.
        if (at < 1 || !statuses[at - 1].startsWith("USB verification failed: ")
            || (!reason.isEmpty() && statuses[at - 1] != "USB verification failed: " + reason))
            return ::testing::AssertionFailure() << statuses.join(" | ").toStdString();
        return ::testing::AssertionSuccess();
    }

    // The camera's end of the current connection, for large frames.
    class Fd {
    public:
        // The destructor closes a descriptor still held; -1 means none is held.
        ~Fd() { reset(-1); }
        void reset(int fd)
        {
            // Only a valid descriptor is closed, so reset(-1) on an empty Fd does nothing.
            if (m_fd >= 0)
                ::close(m_fd);
            m_fd = fd;
        }
        int fd() const { return m_fd; }

    private:
        int m_fd = -1;
    };

    // The variable through which the parent passes its temporary home to a killed child.
    static constexpr const char* kHomeVariable = "KAVRO_USB_TEST_HOME";
    QTemporaryDir home;
    QString homePath;
    QByteArray formerHome;
    // Set by connectCamera; sendLarge writes large frames straight to it.
    Fd cameraEnd;
    // Defaults to measuring the file. Tests swap in validatePlayableOriginal, or a check that
    // waits until the test lets it go.
    std::function<QCoro::Task<MeasuredOriginal>(QString)> validate = &measureOriginalFile;
    // Held by pointer so a test can put a fresh simulated camera in place, as the
    // outlived-verification test does.
    std::unique_ptr<SimulatedWiredCamera> camera;
    // Types of the frames the link received, filled by the interceptor and cleared after each
    // handshake.
    QList<CamLinkFrameType> arrived;

    // Fresh for each fixture. Its raw form goes into senderSecrets and its public half is
    // registered with the service.
    EcPrivateKey senderKey = EcPrivateKey::generate();
    InMemorySecretStore senderSecrets;
    InMemorySettingsStore senderSettings;
    std::unique_ptr<VrelV2Account> senderAccount;
    std::unique_ptr<Link> sender;
    std::unique_ptr<KavroCameraService> cameraService;
};

TEST_F(WiredOriginal, RecordsUseUpperCaseIdentitiesAndOmitAnAbsentDetail)
{
    // Identities are written in upper case without braces and read in either case. Keys may come
    // in any order, an absent detail is left out, and the size used is the largest an announcement
    // may carry.
    const QUuid transfer("{0a1b2c3d-0000-4000-8000-0000000000aa}");
    const QUuid capture("{0a1b2c3d-0000-4000-8000-0000000000cc}");
    const QByteArray meta = R"({"transferID":"0A1B2C3D-0000-4000-8000-0000000000AA",)"
                            R"("captureID":"0A1B2C3D-0000-4000-8000-0000000000CC","bytes":268435456000,)"
                            R"("sha256":"ab","suffix":"mp4"})";
    // Keys come out in the order transferID, captureID, bytes, sha256, suffix, and the
    // byte-for-byte comparison pins that order.
    EXPECT_EQ(JsonWriter::encode(FileMeta { transfer, capture, 268'435'456'000, "ab", "mp4" }), meta);
    EXPECT_EQ(JsonReader::decode<FileMeta>(meta), (FileMeta { transfer, capture, 268'435'456'000, "ab", "mp4" }));
    EXPECT_EQ(JsonWriter::encode(FileDone { transfer }), R"({"transferID":"0A1B2C3D-0000-4000-8000-0000000000AA"})");
    EXPECT_EQ(JsonWriter::encode(FileAck { transfer, true, std::nullopt }),
        R"({"transferID":"0A1B2C3D-0000-4000-8000-0000000000AA","ok":true})");
    // Decoding accepts keys in any order and an identity in lower case.
    EXPECT_EQ(JsonReader::decode<FileAck>(R"({"ok":false,"detail":"No.","transferID":"0a1b2c3d-0000-4000-8000-0000000000aa"})"),
        (FileAck { transfer, false, QStringLiteral("No.") }));
    // A missing or mistyped key fails the record.
    EXPECT_THROW(JsonReader::decode<FileAck>(R"({"transferID":"0A1B2C3D-0000-4000-8000-0000000000AA"})"), Error);
    // "x" and "y" are not UUIDs, so the record fails even though every key is present.
    EXPECT_THROW(JsonReader::decode<FileMeta>(R"({"transferID":"x","captureID":"y","bytes":1,"sha256":"","suffix":""})"),
        Error);
}

TEST_F(WiredOriginal, SuffixFollowsTheFileNamesExtension)
{
    const struct {
        const char* path;
        const char* suffix;
    } cases[] = {
        { "/a/take.mp4", "mp4" }, { "/a/take.MP4", "mp4" }, { "/a/take.Mp4", "mp4" }, { "/a/take.mov", "mov" },
        { "/a/take.m4v", "mov" }, { "/a/take", "mov" }, { "/a.mp4/take", "mov" },
    };
    // Only a final ".mp4", in any letter case, gives "mp4". ".m4v", no extension, and ".mp4" on a
    // folder name all fall back to "mov".
    for (const auto& c : cases)
        EXPECT_EQ(Link::originalSuffix(QString::fromLatin1(c.path)), QString::fromLatin1(c.suffix)) << c.path;
}

TEST_F(WiredOriginal, SentOriginalIsVerifiedAndKeptUnderItsFinalName)
{
    connectSender();
    // MiB bytes make one chunk. MiB + 1 bytes make a full chunk plus a one-byte chunk, and the
    // Sony take's file name gives the "mp4" suffix.
    const struct {
        qint64 size;
        bool sony;
        QList<CamLinkFrameType> frames;
    } cases[] = {
        { MiB, false, { CamLinkFrameType::fileMeta, CamLinkFrameType::fileChunk, CamLinkFrameType::fileDone } },
        { MiB + 1, true,
            { CamLinkFrameType::fileMeta, CamLinkFrameType::fileChunk, CamLinkFrameType::fileChunk,
                CamLinkFrameType::fileDone } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const VrelV2OriginalReceipt receipt = take(c.size, c.sony);
        const QUuid transfer = QUuid::createUuid();
        // The receiver accepts only announcements it expects, matched by transfer and capture.
        link->expectOriginal(transfer, receipt.captureID);
        // Starts with the current progress and appends each distinct value on every change, so the
        // list records stages rather than how many signals fired.
        QList<std::optional<VrelLinkFileProgress>> progress { link->originalTransferProgress() };
        const auto watch = QObject::connect(link.get(), &Link::changed, link.get(), [&] {
            if (progress.last() != link->originalTransferProgress())
                progress.append(link->originalTransferProgress());
        });
        arrived.clear();
        auto sent = launch(sender->sendOriginal(receipt, transfer, receipt.captureID));
        // Read right after launch, before the event loop turns: by its first suspension the send
        // has already registered itself as outgoing.
        const bool pausedPreviews = !sender->outgoingOriginals().isEmpty();
        ASSERT_TRUE(spinUntil([&] { return sent->done; }, 20s));
        QObject::disconnect(watch);
        ASSERT_FALSE(sent->error) << qPrintable(sent->text());
        EXPECT_TRUE(pausedPreviews);
        EXPECT_TRUE(sender->outgoingOriginals().isEmpty());
        EXPECT_TRUE(sender->fileAcks().isEmpty()) << "the acknowledgement was taken";

        EXPECT_EQ(arrived, c.frames);
        const QString suffix = c.sony ? QStringLiteral("mp4") : QStringLiteral("mov");
        const QString destination = destinationOf(receipt.captureID, transfer, suffix);
        EXPECT_EQ(link->received().value(transfer), destination);
        EXPECT_EQ(readAll(destination), readAll(*receipt.localURL));
        // A received original is no longer expected, so a second announcement of it would be
        // refused as not expected.
        EXPECT_FALSE(link->expected().contains(transfer));
        EXPECT_FALSE(link->originalTransferProgress());
        EXPECT_EQ(link->status(), kVerified);
        EXPECT_FALSE(QFileInfo::exists(stagingOf(transfer)));
        // Receiving, then verifying, then nothing; the peer named throughout.
        ASSERT_GE(progress.size(), 4);
        EXPECT_FALSE(progress[0]);
        ASSERT_TRUE(progress[1] && progress[progress.size() - 2]);
        EXPECT_EQ(progress[1]->stage, VrelLinkFileProgress::Stage::receiving);
        EXPECT_EQ(progress[1]->bytes, 0);
        EXPECT_EQ(progress[progress.size() - 2]->stage, VrelLinkFileProgress::Stage::verifying);
        EXPECT_EQ(progress[progress.size() - 2]->phase, "Verifying saved original");
        EXPECT_EQ(progress[progress.size() - 2]->bytes, c.size);
        EXPECT_EQ(progress[progress.size() - 2]->peerName, "Test iPhone");
        EXPECT_EQ(progress[progress.size() - 2]->captureID, receipt.captureID);
        EXPECT_EQ(progress[progress.size() - 2]->id, uuidUpperString(transfer));
        EXPECT_FALSE(progress.last());
        // The camera's own file is where it was.
        EXPECT_TRUE(QFileInfo::exists(*receipt.localURL));
    }
}

TEST_F(WiredOriginal, LargeOriginalIsReadAndWrittenOffTheMainThread)
{
    // A hundred times the usual take. Every read of the take and every
    // write and flush of the staging file tells where it ran, and one write
    // is held on its worker while the main thread goes on.
    connectSender();
    // 100 × (MiB + 1) = 104,857,700 bytes: 100 full chunks and one of 100 bytes, so 101 chunk
    // writes.
    const qint64 size = 100 * (MiB + 1);
    const VrelV2OriginalReceipt receipt = take(size);
    // The reported read paths are compared against this canonical path.
    const QString source = QFileInfo(*receipt.localURL).canonicalFilePath();
    const QUuid transfer = QUuid::createUuid();
    link->expectOriginal(transfer, receipt.captureID);
    const QString staging = stagingOf(transfer);

    struct Step {
        FileOperation operation;
        QString path;
        bool onMain;
    };
    // Callbacks compare their own thread with this one to tell main-thread work from worker work.
    const std::thread::id mainThread = std::this_thread::get_id();
    std::mutex mutex;
    std::condition_variable released;
    QList<Step> steps;
    qsizetype checkedAt = -1;
    int stagingWrites = 0;
    bool holding = false;
    bool release = false;
    // letGo releases the held write. The scope guard calls it as well, so a failed ASSERT does not
    // leave a worker blocked after the test returns.
    const auto letGo = [&] {
        {
            const std::lock_guard lock(mutex);
            release = true;
        }
        released.notify_all();
    };
    const auto cleanup = qScopeGuard(letGo);
    // Each file operation the hook sees is recorded with its path and thread, under the mutex the
    // test later reads with.
    FileSystemFaults watch([&](FileOperation operation, const QString& path) {
        const bool onMain = std::this_thread::get_id() == mainThread;
        std::unique_lock lock(mutex);
        steps.append({ operation, path, onMain });
        // The fifth write waits (never on the main thread, which would stop
        // the test itself).
        if (!onMain && operation == FileOperation::write && path == staging && ++stagingWrites == 5) {
            holding = true;
            released.wait(lock, [&] { return release; });
        }
        return 0;
    });
    // Records how many operations came before the check began, for the order checks at the end.
    validate = [&](QString path) {
        {
            const std::lock_guard lock(mutex);
            checkedAt = steps.size();
        }
        return measureOriginalFile(std::move(path));
    };
    // A 1 ms timer counts main-loop turns. Rising ticks while a write is held show the main thread
    // keeps running.
    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, &ticker, [&] { ++ticks; });
    ticker.start(1);

    auto sent = launch(sender->sendOriginal(receipt, transfer, receipt.captureID));
    const auto isHolding = [&] {
        const std::lock_guard lock(mutex);
        return holding;
    };
    // Ends when a write is held, or when the send finished without any off-main write ever being
    // held.
    ASSERT_TRUE(spinUntil([&] { return isHolding() || sent->done; }, 120s));
    ASSERT_TRUE(isHolding()) << "no write of the staging file ran off the main thread";
    // The main thread turns meanwhile; the receiver has the four chunks
    // before the held one written, and stops reading with four waiting.
    const int before = ticks;
    // With one write held, the receiver has 4 MiB written, a full set of chunks handed to writers,
    // and reading paused.
    ASSERT_TRUE(spinUntil(
        [&] { return ticks >= before + 3 && link->incoming() && link->incoming()->bytes == 4 * MiB && link->isReceivingPaused(); },
        60s));
    EXPECT_EQ(link->incoming()->writing, Link::queuedChunkLimit);
    // queued counts every byte taken off the socket: the 4 MiB written plus queuedChunkLimit
    // chunks still waiting.
    EXPECT_EQ(link->incoming()->queued, (4 + Link::queuedChunkLimit) * MiB);
    // 4,194,304 of 104,857,700 bytes is 3.99996 %, shown as 3 %: the status follows the bytes
    // written and drops the fraction.
    EXPECT_EQ(link->status(), "Receiving USB original · 3%");
    letGo();

    ASSERT_TRUE(spinUntil([&] { return sent->done; }, 120s));
    ASSERT_FALSE(sent->error) << qPrintable(sent->text());
    EXPECT_EQ(sha256Of(link->received().value(transfer)), *receipt.sha256);
    EXPECT_EQ(link->status(), kVerified);

    // Held while reading steps, because workers append under this mutex.
    const std::lock_guard lock(mutex);
    int reads = 0;
    int writes = 0;
    qsizetype lastWrite = -1;
    qsizetype flushed = -1;
    bool created = false;
    for (qsizetype i = 0; i < steps.size(); ++i) {
        const Step& step = steps[i];
        // The first staging write is its creation at the announcement and is skipped, so `writes`
        // counts chunk writes only.
        if (!created && step.path == staging && step.operation == FileOperation::write) {
            created = true; // the staging file's creation, at the announcement
            continue;
        }
        if (step.path == source && step.operation == FileOperation::read) {
            ++reads;
            EXPECT_FALSE(step.onMain) << "a read of the take on the main thread";
        } else if (step.path == staging && step.operation == FileOperation::write) {
            ++writes;
            lastWrite = i;
            EXPECT_FALSE(step.onMain) << "a write of the staging file on the main thread";
        } else if (step.path == staging && step.operation == FileOperation::sync) {
            flushed = i;
            EXPECT_FALSE(step.onMain) << "the flush on the main thread";
        } else if (step.operation == FileOperation::rename) {
            EXPECT_FALSE(step.onMain) << "the move to the final name on the main thread";
        }
    }
    EXPECT_EQ(reads, 1 + 101 + 1) << "the sender's measurement, 101 blocks and the end of the file";
    // One write per chunk: 100 of MiB each and the 100-byte tail.
    EXPECT_EQ(writes, 101);
    // Every chunk written, then the flush, then the check.
    EXPECT_LT(lastWrite, flushed);
    EXPECT_LT(flushed, checkedAt);
}

TEST_F(WiredOriginal, ReceiptThatDoesNotMatchItsFileSendsNothing)
{
    connectSender();
    // A file in the temporary home, outside every folder of the account.
    const QString outside = home.path() + QStringLiteral("/outside.mov");
    writeRandomFile(outside, 1000);
    const struct {
        const char* name;
        // Each case spoils a correct receipt or asks for a different capture. The digest must
        // match exactly in lower case, so upper case is refused here even though an announcement
        // accepts it.
        std::function<void(VrelV2OriginalReceipt&, QUuid& asked)> change;
    } cases[] = {
        { "no digest", [](VrelV2OriginalReceipt& r, QUuid&) { r.sha256.reset(); } },
        { "upper-case digest", [](VrelV2OriginalReceipt& r, QUuid&) { r.sha256 = r.sha256->toUpper(); } },
        { "a byte short", [](VrelV2OriginalReceipt& r, QUuid&) { r.bytes -= 1; } },
        { "a byte over", [](VrelV2OriginalReceipt& r, QUuid&) { r.bytes += 1; } },
        { "another capture asked", [](VrelV2OriginalReceipt&, QUuid& asked) { asked = QUuid::createUuid(); } },
        { "no file named", [](VrelV2OriginalReceipt& r, QUuid&) { r.localURL.reset(); } },
        { "a file outside the account's folders",
            [&](VrelV2OriginalReceipt& r, QUuid&) {
                r.localURL = outside;
                r.bytes = 1000;
                r.sha256 = sha256Of(outside);
            } },
        { "the take's name linking out",
            [&](VrelV2OriginalReceipt& r, QUuid&) {
                // The take's own path becomes a symbolic link to the outside file, with size and
                // digest to match, so only where the file really lies is wrong.
                removeFile(*r.localURL);
                ASSERT_TRUE(QFile::link(outside, *r.localURL));
                r.bytes = 1000;
                r.sha256 = sha256Of(outside);
            } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh take for every case, since some cases remove or replace its file.
        VrelV2OriginalReceipt receipt = take(2000);
        QUuid asked = receipt.captureID;
        c.change(receipt, asked);
        const QUuid transfer = QUuid::createUuid();
        link->expectOriginal(transfer, receipt.captureID);
        // The sender checks before sending any frame: the send ends with the identity failure and
        // the receiver sees nothing.
        auto sent = launch(sender->sendOriginal(receipt, transfer, asked));
        ASSERT_TRUE(spinUntil([&] { return sent->done; }, 10s));
        EXPECT_EQ(sent->text(), kIdentity);
        EXPECT_TRUE(sender->outgoingOriginals().isEmpty());
        // Gives any frame that did go out 20 ms to arrive before `arrived` is checked.
        QTest::qWait(20);
        EXPECT_TRUE(arrived.isEmpty());
        // A refused receipt leaves the connection up.
        EXPECT_TRUE(link->isAuthenticated());
    }
    // Not authenticated: refused before anything else.
    const VrelV2OriginalReceipt receipt = take(100);
    // Once stopped, the sender is no longer authenticated.
    sender->stop();
    auto sent = launch(sender->sendOriginal(receipt, QUuid::createUuid(), receipt.captureID));
    // Done at once, without spinning: the refusal comes before the send's first suspension.
    ASSERT_TRUE(sent->done);
    EXPECT_EQ(sent->text(), kIdentity);
}

TEST_F(WiredOriginal, SyntheticMovieGoesThroughTheRealCheck)
{
    // The playable check replaces the plain size-and-digest measurement for this test.
    validate = &validatePlayableOriginal;
    connectSender();
    const QUuid capture = QUuid::createUuid();
    const QString path = takePath(capture);
    createFolder(QFileInfo(path).absolutePath());
    // 300 MiB + 12345 bytes make 300 full chunks and one of 12,345 bytes, so 301 chunk frames.
    writeLargeMovie(path, 300 * MiB + 12345);
    const std::optional<VrelV2OriginalReceipt> receipt = stored(receiptFor(capture, path));
    ASSERT_TRUE(receipt);
    const QUuid transfer = QUuid::createUuid();
    link->expectOriginal(transfer, capture);
    ASSERT_NO_THROW(runTask(sender->sendOriginal(*receipt, transfer, capture), 120s));
    EXPECT_EQ(sha256Of(link->received().value(transfer)), *receipt->sha256);
    EXPECT_EQ(arrived.count(CamLinkFrameType::fileChunk), 301);
}

TEST_F(WiredOriginal, SenderWaitsForTheReceiversOwnAnswer)
{
    // The simulated camera plays the controller here and answers by hand.
    connectCamera();
    // The camera service's folders belong to the sending link's account.
    cameraService = std::make_unique<KavroCameraService>(*account, senderSettings, clock,
        std::make_shared<FakeCameraBackend>(), std::make_shared<ScriptedCapturePermissions>(),
        std::make_unique<FakeUsbPtpDeviceBrowser>());
    // Three MiB make three chunks before fileDone.
    const VrelV2OriginalReceipt receipt = take(3 * MiB);
    // Counts the chunk frames the camera got since its list was last cleared.
    const auto chunksSent = [&] {
        return std::count_if(camera->received.begin(), camera->received.end(),
            [](const CamLinkFrame::Message& f) { return f.type == CamLinkFrameType::fileChunk; });
    };
    const auto doneSent = [&] {
        return std::any_of(camera->received.begin(), camera->received.end(),
            [](const CamLinkFrame::Message& f) { return f.type == CamLinkFrameType::fileDone; });
    };
    // Answers by hand, as the receiving side would.
    const auto ack = [&](const QUuid& transfer, bool ok, std::optional<QString> detail) {
        camera->send(CamLinkFrameType::fileAck, JsonWriter::encode(FileAck { transfer, ok, std::move(detail) }));
    };

    // Negative answers, with and without a reason.
    for (const std::optional<QString>& detail : { std::optional(kFailedDetail), std::optional<QString>() }) {
        const QUuid transfer = QUuid::createUuid();
        camera->received.clear();
        auto sent = launch(link->sendOriginal(receipt, transfer, receipt.captureID));
        // Waits for fileDone before answering; only that answer ends the send.
        ASSERT_TRUE(spinUntil(doneSent, 10s));
        EXPECT_EQ(chunksSent(), 3);
        ack(transfer, false, detail);
        ASSERT_TRUE(spinUntil([&] { return sent->done; }, 5s));
        EXPECT_TRUE(sent->threw<KavroCameraError>());
        // Without a detail, the sender uses its own message.
        EXPECT_EQ(sent->text(), detail.value_or("The USB recipient could not verify the original."));
        // Once answered, the send is no longer listed as outgoing.
        EXPECT_TRUE(link->outgoingOriginals().isEmpty());
    }

    // A late "ok" for an earlier attempt under the same identity, which was
    // given up, does not decide a new send; only the answer after it does.
    // Answers nobody waits for are not kept, however many come.
    {
        const QUuid transfer = QUuid::createUuid();
        CancellationToken cancellation;
        camera->received.clear();
        auto earlier = launch(link->sendOriginal(receipt, transfer, receipt.captureID, cancellation));
        ASSERT_TRUE(spinUntil(doneSent, 10s));
        // Cancelled after fileDone, while only the answer is awaited.
        cancellation.cancel();
        ASSERT_TRUE(spinUntil([&] { return earlier->done; }, 5s));
        // The acks seen before the flood, so that exactly the 1001 that follow are counted.
        const qsizetype answered = arrived.count(CamLinkFrameType::fileAck);
        // In one write: the link reads only while the main thread runs.
        QByteArray answers = CamLinkFrame::encode(CamLinkFrameType::fileAck,
            JsonWriter::encode(FileAck { transfer, true, std::nullopt }));
        // A thousand answers for transfers nobody sent, all in the same write.
        for (int i = 0; i < 1000; ++i) {
            answers += CamLinkFrame::encode(CamLinkFrameType::fileAck,
                JsonWriter::encode(FileAck { QUuid::createUuid(), true, std::nullopt }));
        }
        camera->sendRaw(answers);
        ASSERT_TRUE(spinUntil([&] { return arrived.count(CamLinkFrameType::fileAck) == answered + 1001; }, 10s));
        // None of the 1001 answers was kept, including the late "ok" for `transfer`.
        EXPECT_TRUE(link->fileAcks().isEmpty());

        camera->received.clear();
        auto sent = launch(link->sendOriginal(receipt, transfer, receipt.captureID));
        ASSERT_TRUE(spinUntil(doneSent, 10s));
        // A 50 ms window in which the stale "ok" could have ended the new send; it must not.
        QTest::qWait(50);
        EXPECT_FALSE(sent->done) << qPrintable(sent->text());
        ack(transfer, false, kFailedDetail);
        ASSERT_TRUE(spinUntil([&] { return sent->done; }, 5s));
        EXPECT_EQ(sent->text(), kFailedDetail);
    }

    // An answer that came while streaming and was never taken goes with the
    // send that ended.
    {
        // 64 MiB takes long enough to stream that an answer can arrive mid-stream.
        const VrelV2OriginalReceipt large = take(64 * MiB);
        const QUuid transfer = QUuid::createUuid();
        CancellationToken cancellation;
        camera->received.clear();
        auto sent = launch(link->sendOriginal(large, transfer, large.captureID, cancellation));
        ASSERT_TRUE(spinUntil([&] { return chunksSent() >= 1; }, 10s));
        ack(transfer, true, std::nullopt);
        // The early answer is held in fileAcks while streaming goes on.
        ASSERT_TRUE(spinUntil([&] { return link->fileAcks().contains(transfer); }, 5s));
        cancellation.cancel();
        ASSERT_TRUE(spinUntil([&] { return sent->done; }, 5s));
        EXPECT_TRUE(sent->threw<CancellationError>()) << qPrintable(sent->text());
        // Cancelled before the last chunk, so no fileDone went out, and the held answer is dropped
        // with the send.
        EXPECT_FALSE(doneSent());
        EXPECT_TRUE(link->fileAcks().isEmpty());
    }

    // No answer within the limit: timeout, and previews may go out again.
    {
        const QUuid transfer = QUuid::createUuid();
        camera->received.clear();
        auto sent = launch(link->sendOriginal(receipt, transfer, receipt.captureID));
        ASSERT_TRUE(spinUntil(doneSent, 10s));
        // 0.1 s short of the 600 s limit set in linkOptions; the send must still be waiting.
        clock.advance(599.9);
        QTest::qWait(50);
        EXPECT_FALSE(sent->done);
        // Reaches the limit exactly, and the timeout failure follows.
        clock.advance(0.1);
        ASSERT_TRUE(spinUntil([&] { return sent->done; }, 5s));
        EXPECT_EQ(sent->text(), VrelV2PeerFailure::timeout().message());
        EXPECT_TRUE(link->outgoingOriginals().isEmpty());
    }

    // Cancelled while waiting, and while streaming.
    {
        CancellationToken cancellation;
        camera->received.clear();
        auto sent = launch(link->sendOriginal(receipt, QUuid::createUuid(), receipt.captureID, cancellation));
        ASSERT_TRUE(spinUntil(doneSent, 10s));
        // Cancelled after fileDone, while the send waits for its answer.
        cancellation.cancel();
        ASSERT_TRUE(spinUntil([&] { return sent->done; }, 5s));
        EXPECT_TRUE(sent->threw<CancellationError>());
    }

    // A disconnect while waiting ends the wait even once the camera is back.
    {
        const QUuid transfer = QUuid::createUuid();
        camera->received.clear();
        auto sent = launch(link->sendOriginal(receipt, transfer, receipt.captureID));
        ASSERT_TRUE(spinUntil(doneSent, 10s));
        // The disconnect alone ends the wait; reconnecting right afterwards must not revive it.
        link->disconnect(link->generation());
        connectCamera();
        ASSERT_TRUE(spinUntil([&] { return sent->done; }, 5s));
        EXPECT_EQ(sent->text(), VrelV2PeerFailure::disconnected().message());
    }

    // Signed out while streaming: the link stops and the send ends at the
    // next chunk.
    {
        const VrelV2OriginalReceipt large = take(16 * MiB);
        camera->received.clear();
        auto sent = launch(link->sendOriginal(large, QUuid::createUuid(), large.captureID));
        ASSERT_TRUE(spinUntil([&] { return chunksSent() >= 1; }, 10s));
        // Publishing no session signs the account out, which stops the link mid-stream.
        account->publishSession(std::nullopt);
        ASSERT_TRUE(spinUntil([&] { return sent->done; }, 5s));
        EXPECT_EQ(sent->text(), VrelV2PeerFailure::disconnected().message());
        // Fewer than the take's 16 chunks went out.
        EXPECT_LT(chunksSent(), 16);
        EXPECT_FALSE(doneSent());
        EXPECT_TRUE(link->outgoingOriginals().isEmpty());
    }
}

// ---- the receiver against a simulated camera --------------------------------------------------

TEST_F(WiredOriginal, AnnouncementsAreCheckedBeforeAnythingIsStaged)
{
    // Sixty-four lower-case hexadecimal digits: a well-formed digest.
    const QString digest = QString(64, u'a');
    const QUuid capture = QUuid::createUuid();
    // The defaults describe a refused announcement for an expected transfer of this capture with
    // no staging file. Accepted announcements have a size from 1 to 268,435,456,000, 64 hex digits
    // in either case, and a suffix of exactly "mov" or "mp4".
    const struct {
        const char* name;
        qint64 bytes;
        QString sha256;
        QString suffix;
        bool expected = true;
        bool otherCapture = false;
        bool stagingThere = false;
        bool accepted = false;
    } cases[] = {
        { "accepted", 1, digest, "mov", true, false, false, true },
        { "the largest", 268'435'456'000, digest, "mp4", true, false, false, true },
        { "upper-case digest", 1, digest.toUpper(), "mov", true, false, false, true },
        { "not expected", 1, digest, "mov", false },
        { "another capture", 1, digest, "mov", true, true },
        { "empty", 0, digest, "mov" },
        { "one over the largest", 268'435'456'001, digest, "mov" },
        { "negative", -1, digest, "mov" },
        { "digest of 63", 1, QString(63, u'a'), "mov" },
        { "digest of 65", 1, QString(65, u'a'), "mov" },
        { "digest not hexadecimal", 1, QString(63, u'a') + u'g', "mov" },
        { "suffix MP4", 1, digest, "MP4" },
        { "suffix m4v", 1, digest, "m4v" },
        { "staging file already there", 1, digest, "mov", true, false, true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each refusal ends the connection, so every case reconnects.
        connectCamera();
        const QUuid transfer = QUuid::createUuid();
        if (c.expected)
            link->expectOriginal(transfer, c.otherCapture ? QUuid::createUuid() : capture);
        if (c.stagingThere)
            writeFileAtomically(stagingOf(transfer), "left");
        // The folder before announcing, to show that a refusal stages nothing.
        const QStringList before = namesIn(link->originalsDirectory());
        announce(FileMeta { transfer, capture, c.bytes, c.sha256, c.suffix });
        if (c.accepted) {
            ASSERT_TRUE(spinUntil([&] { return link->incoming().has_value(); }, 5s));
            EXPECT_EQ(link->incoming()->meta.transferID, transfer);
            // Accepted: the staging file exists before any chunk has arrived.
            EXPECT_TRUE(QFileInfo(stagingOf(transfer)).isFile());
            EXPECT_EQ(link->originalTransferProgress()->totalBytes, c.bytes);
            // A second announcement while one is received ends the connection,
            // and the disconnect removes the partial file.
            announce(FileMeta { QUuid::createUuid(), capture, 1, digest, "mov" });
            ASSERT_TRUE(endedWith(kIdentity));
            EXPECT_FALSE(link->incoming());
            EXPECT_TRUE(spinUntil([&] { return !QFileInfo::exists(stagingOf(transfer)); }, 5s));
            EXPECT_FALSE(link->originalTransferProgress());
            EXPECT_TRUE(link->expected().contains(transfer)) << "a disconnect keeps what is expected";
        } else {
            ASSERT_TRUE(endedWith(kIdentity));
            EXPECT_FALSE(link->incoming());
            EXPECT_EQ(namesIn(link->originalsDirectory()), before);
            if (c.stagingThere) {
                // A staging file already present makes the announcement fail and is left as it
                // was.
                EXPECT_EQ(readAll(stagingOf(transfer)), "left");
            }
        }
    }
    // Oversized and undecodable announcements.
    connectCamera();
    // 4097 bytes is over the announcement size limit, so it is refused as an identity failure
    // before decoding.
    camera->send(CamLinkFrameType::fileMeta, QByteArray(4097, ' '));
    ASSERT_TRUE(endedWith(kIdentity));
    connectCamera();
    // 4096 bytes passes the size check and then fails as JSON, ending with the decoder's text
    // instead.
    camera->send(CamLinkFrameType::fileMeta, QByteArray(4096, ' '));
    ASSERT_TRUE(endedWith({}));
    EXPECT_FALSE(statuses.join("|").contains(kIdentity));
}

TEST_F(WiredOriginal, ChunksStayWithinTheirLimitsAndTheAnnouncement)
{
    const QString digest = QString(64, u'a');
    const QUuid capture = QUuid::createUuid();
    // Announced `bytes`; then the chunk sizes; whether the last one ends it.
    const struct {
        // An empty chunk is accepted, so MiB + 0 + 5 of 2 MiB keeps the connection. A chunk of MiB
        // + 1 ends it, 1000 + (MiB - 999) = MiB + 1 bytes overrun a MiB announcement, and fileDone
        // after 99 of 100 bytes ends it as well.
        const char* name;
        qint64 bytes;
        QList<qsizetype> chunks;
        bool ends;
        bool doneAfter = false;
    } cases[] = {
        { "the largest chunk", 2 * MiB, { MiB, 0, 5 }, false },
        { "one over the largest chunk", 2 * MiB, { MiB + 1 }, true },
        { "past the announced size", MiB, { 1000, MiB - 1000 + 1 }, true },
        { "done before all bytes", 100, { 99 }, true, true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        connectCamera();
        const QUuid transfer = QUuid::createUuid();
        link->expectOriginal(transfer, capture);
        announce(FileMeta { transfer, capture, c.bytes, digest, "mov" });
        qint64 total = 0;
        for (qsizetype size : c.chunks) {
            // Sent through sendLarge, since a MiB chunk can exceed the socket's buffer.
            sendLarge(CamLinkFrameType::fileChunk, QByteArray(size, 'x'));
            total += size;
        }
        if (c.doneAfter)
            finish(transfer);
        // The staging file goes on a worker, soon after the connection.
        if (c.ends) {
            ASSERT_TRUE(endedWith(kIdentity));
            EXPECT_TRUE(spinUntil([&] { return !QFileInfo::exists(stagingOf(transfer)); }, 5s));
        } else {
            // Accepted chunks are counted and written in full before the disconnect.
            ASSERT_TRUE(spinUntil([&] { return link->incoming() && link->incoming()->bytes == total; }, 5s));
            EXPECT_EQ(QFileInfo(stagingOf(transfer)).size(), total);
            EXPECT_TRUE(link->status().startsWith("Receiving USB original · ")) << qPrintable(link->status());
            // A disconnect mid-transfer removes the partial staging file.
            link->disconnect(link->generation());
            EXPECT_TRUE(spinUntil([&] { return !QFileInfo::exists(stagingOf(transfer)); }, 5s));
        }
    }
    // Without an original: a chunk, and an undecodable end.
    connectCamera();
    // A chunk with no announced original is refused.
    camera->send(CamLinkFrameType::fileChunk, "x");
    ASSERT_TRUE(endedWith(kIdentity));
    connectCamera();
    // "{" does not decode, so the failure comes from the decoder rather than the identity check.
    camera->send(CamLinkFrameType::fileDone, "{");
    ASSERT_TRUE(endedWith({}));
    EXPECT_FALSE(statuses.join("|").contains(kIdentity)) << "the decoder's error, not a state check";
    // A write that fails ends the connection and leaves nothing.
    connectCamera();
    const QUuid transfer = QUuid::createUuid();
    link->expectOriginal(transfer, capture);
    announce(FileMeta { transfer, capture, 10, digest, "mov" });
    ASSERT_TRUE(spinUntil([&] { return link->incoming().has_value(); }, 5s));
    {
        // Makes the staging file's write fail with ENOSPC.
        FileSystemFaults faults(FileOperation::write, QStringLiteral(".incoming-") + uuidUpperString(transfer), ENOSPC);
        camera->send(CamLinkFrameType::fileChunk, "0123456789");
        ASSERT_TRUE(waitForStatus(kDisconnected));
        EXPECT_EQ(faults.failures(), 1);
        // The first 25 characters are exactly "USB verification failed: ".
        EXPECT_EQ(statuses[statuses.indexOf(kDisconnected) - 1].left(25), "USB verification failed: ");
    }
    // After a failed write the staging file is removed too.
    EXPECT_TRUE(spinUntil([&] { return !QFileInfo::exists(stagingOf(transfer)); }, 5s));
}

TEST_F(WiredOriginal, StatusFollowsEveryChunkAndProgressIsThrottled)
{
    connectCamera();
    const QUuid capture = QUuid::createUuid();
    const QUuid transfer = QUuid::createUuid();
    link->expectOriginal(transfer, capture);
    // Keeps each distinct progress value the link publishes.
    QList<VrelLinkFileProgress> published;
    QObject::connect(link.get(), &Link::changed, link.get(), [&] {
        if (link->originalTransferProgress() && (published.isEmpty() || published.last() != *link->originalTransferProgress()))
            published.append(*link->originalTransferProgress());
    });
    // Ten bytes are announced, so each one-byte chunk is 10 % of the total.
    announce(FileMeta { transfer, capture, 10, QString(64, u'a'), "mov" });
    ASSERT_TRUE(spinUntil([&] { return link->incoming().has_value(); }, 5s));
    // Ten chunks of a byte, 0.1 s apart.
    QStringList seen;
    for (int i = 1; i <= 10; ++i) {
        // The fake clock moves 0.1 s before each chunk, so the throttle sees whole tenths.
        clock.advance(0.1);
        camera->send(CamLinkFrameType::fileChunk, "x");
        ASSERT_TRUE(spinUntil([&] { return link->incoming()->bytes == i; }, 5s));
        seen.append(link->status());
    }
    EXPECT_EQ(seen.first(), "Receiving USB original · 10%");
    EXPECT_EQ(seen.last(), "Receiving USB original · 100%");
    EXPECT_EQ(seen.size(), 10);
    // The announcement, then one per 0.25 s: after 0.3, 0.6 and 0.9 s.
    QList<qint64> bytes;
    for (const VrelLinkFileProgress& p : published)
        bytes.append(p.bytes);
    // Traced through the throttle: 0 bytes at the announcement. At 0.1 and 0.2 s less than 0.25 s
    // has passed; 0.3 s publishes 3. 0.4 and 0.5 s are too close; 0.6 s publishes 6 and 0.9 s
    // publishes 9. 1.0 s is only 0.1 s after that, so 10 never appears.
    EXPECT_EQ(bytes, (QList<qint64> { 0, 3, 6, 9 }));
    EXPECT_EQ(published.first().peerID, camera->deviceID());
    EXPECT_EQ(published.first().accountID, session.accountID);
    EXPECT_EQ(published.first().direction, "Receiving");
    EXPECT_EQ(published.first().fileName, "Camera original");
    EXPECT_EQ(published.first().phase, "Receiving original");
}

TEST_F(WiredOriginal, OriginalThatFailsVerificationIsDeletedAndAnsweredNegatively)
{
    validate = &validatePlayableOriginal;
    const QString movie = home.path() + QStringLiteral("/take.mov");
    writeSyntheticMovie(movie, shortMovie(1.0));
    const QString silent = home.path() + QStringLiteral("/silent.mov");
    writeSyntheticMovie(silent, shortMovie(1.0, false));
    const QString corrupt = home.path() + QStringLiteral("/corrupt.mov");
    // One byte is changed halfway through, while the announcement keeps the intact movie's size
    // and digest.
    writeCorruptCopy(movie, corrupt, QFileInfo(movie).size() / 2, 1);
    const QString truncated = home.path() + QStringLiteral("/truncated.mov");
    // Two thirds of the movie, announced with its own size and digest.
    writeTruncatedCopy(movie, truncated, QFileInfo(movie).size() * 2 / 3);

    // Only the movie with sound is verified. A changed byte fails the digest, a silent or
    // truncated movie fails the playable check, and an upper-case digest and an occupied
    // destination are also answered negatively.
    const struct {
        const char* name;
        QString sent;          // the bytes that travel
        QString announced;     // the file the announcement describes
        bool upperCase = false;
        bool destinationTaken = false;
        bool verified = false;
    } cases[] = {
        { "a movie with sound", movie, movie, false, false, true },
        { "a corrupted byte", corrupt, movie },
        { "no audio", silent, silent },
        { "truncated", truncated, truncated },
        { "upper-case digest", movie, movie, true },
        { "destination already there", movie, movie, false, true },
    };
    // One connection serves all cases, since a failed check answers but keeps the connection.
    connectCamera();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QUuid capture = QUuid::createUuid();
        const QUuid transfer = QUuid::createUuid();
        link->expectOriginal(transfer, capture);
        const QString destination = destinationOf(capture, transfer);
        if (c.destinationTaken)
            writeFileAtomically(destination, "an earlier original");
        // Cleared so that the first ack is this case's.
        camera->received.clear();
        const QString digest = sha256Of(c.announced);
        announce(FileMeta { transfer, capture, QFileInfo(c.announced).size(), c.upperCase ? digest.toUpper() : digest,
            "mov" });
        sendFile(c.sent);
        finish(transfer);
        // Allows 20 s for streaming plus the playable check.
        ASSERT_TRUE(spinUntil([&] { return !acks().isEmpty(); }, 20s));
        const FileAck ack = acks().first();
        EXPECT_EQ(ack.transferID, transfer);
        EXPECT_EQ(ack.ok, c.verified);
        EXPECT_TRUE(link->isAuthenticated()) << "the connection stays";
        EXPECT_FALSE(QFileInfo::exists(stagingOf(transfer)));
        if (c.verified) {
            EXPECT_FALSE(ack.detail);
            EXPECT_EQ(sha256Of(destination), digest);
            EXPECT_EQ(link->status(), kVerified);
            continue;
        }
        EXPECT_EQ(ack.detail, kFailedDetail);
        // A failed original stays expected and is not recorded as received.
        EXPECT_TRUE(link->expected().contains(transfer));
        EXPECT_FALSE(link->received().contains(transfer));
        // Status and progress stay where verification left them: 100 % and the verifying stage.
        EXPECT_EQ(link->status(), "Receiving USB original · 100%");
        ASSERT_TRUE(link->originalTransferProgress());
        EXPECT_EQ(link->originalTransferProgress()->stage, VrelLinkFileProgress::Stage::verifying);
        if (c.destinationTaken) {
            // The earlier file at the destination keeps its contents.
            EXPECT_EQ(readAll(destination), "an earlier original");
        } else {
            EXPECT_FALSE(QFileInfo::exists(destination));
        }
    }
}

TEST_F(WiredOriginal, DisconnectWhileVerifyingDeletesTheStagedFile)
{
    // The check waits until the test lets it go.
    bool release = false;
    // This check polls every 5 ms until `release` is set, then measures the staged file as usual.
    validate = [&](QString path) -> QCoro::Task<MeasuredOriginal> {
        const QString kept = path;
        while (!release)
            co_await QCoro::sleepFor(5ms);
        auto measure = measureOriginalFile(kept);
        co_return co_await measure;
    };
    connectCamera();
    const QString file = home.path() + QStringLiteral("/take.bin");
    writeRandomFile(file, 5000);
    const QUuid capture = QUuid::createUuid();
    const QUuid transfer = QUuid::createUuid();
    link->expectOriginal(transfer, capture);
    announce(FileMeta { transfer, capture, 5000, sha256Of(file), "mov" });
    sendFile(file);
    finish(transfer);
    ASSERT_TRUE(spinUntil(
        [&] { return link->originalTransferProgress() && link->originalTransferProgress()->stage == VrelLinkFileProgress::Stage::verifying; },
        5s));
    EXPECT_TRUE(QFileInfo::exists(stagingOf(transfer)));
    link->disconnect(link->generation());
    EXPECT_TRUE(QFileInfo::exists(stagingOf(transfer))) << "complete: the disconnect leaves it to the check";
    // Once released, the check ends, the staged file goes, and nothing is recorded as received.
    release = true;
    ASSERT_TRUE(spinUntil([&] { return !QFileInfo::exists(stagingOf(transfer)); }, 5s));
    QTest::qWait(20);
    EXPECT_FALSE(link->received().contains(transfer));
    EXPECT_TRUE(link->expected().contains(transfer));
    // Empty: no final name and no staging file remain.
    EXPECT_TRUE(namesIn(link->originalsDirectory()).isEmpty());
}

TEST_F(WiredOriginal, AnswerOfAVerificationThatOutlivedItsConnectionNeverReachesTheNextOne)
{
    bool release = false;
    validate = [&](QString path) -> QCoro::Task<MeasuredOriginal> {
        const QString kept = path;
        while (!release)
            co_await QCoro::sleepFor(5ms);
        auto measure = measureOriginalFile(kept);
        co_return co_await measure;
    };
    connectCamera();
    const QString file = home.path() + QStringLiteral("/take.bin");
    writeRandomFile(file, 5000);
    const QUuid capture = QUuid::createUuid();
    const QUuid transfer = QUuid::createUuid();
    link->expectOriginal(transfer, capture);
    announce(FileMeta { transfer, capture, 5000, sha256Of(file), "mov" });
    sendFile(file);
    finish(transfer);
    ASSERT_TRUE(spinUntil(
        [&] { return link->originalTransferProgress() && link->originalTransferProgress()->stage == VrelLinkFileProgress::Stage::verifying; },
        5s));

    // Another phone takes the cable while the check runs; it has not said
    // Hello yet when the check ends.
    link->disconnect(link->generation());
    // A fresh simulated camera replaces the old one. It neither says Hello nor proves itself until
    // the test makes it.
    camera = std::make_unique<SimulatedWiredCamera>(service, session.accountID, clock);
    camera->sendsHello = false;
    camera->sendsProof = false;
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    camera->adopt(ends[1]);
    link->finishUsbmuxAttempt(ends[0], link->generation());
    // The link speaks first: its hello reaches the new camera while the old check still waits.
    ASSERT_TRUE(spinUntil([&] { return camera->computerHello.has_value(); }, 5s));
    // The check ends while the new connection is not yet authenticated.
    release = true;
    ASSERT_TRUE(spinUntil([&] { return !QFileInfo::exists(stagingOf(transfer)); }, 5s));

    // Now it proves itself.
    camera->send(CamLinkFrameType::pairHello, JsonWriter::encode(camera->hello()));
    // The link answers the camera's hello with its own pairResponse.
    ASSERT_TRUE(spinUntil([&] {
        return std::any_of(camera->received.begin(), camera->received.end(),
            [](const CamLinkFrame::Message& m) { return m.type == CamLinkFrameType::pairResponse; });
    }, 5s));
    // The camera signs a transcript of both device identities and both nonces with its own key.
    const QByteArray signature = camera->key().sign(VrelV2DeviceTrust::accountProofTranscript(
        camera->deviceID(), session.deviceID, camera->hello().nonce, camera->computerHello->nonce));
    camera->send(CamLinkFrameType::pairResponse, JsonWriter::encode(Link::Proof { signature }));
    ASSERT_TRUE(waitForStatus(kConnected)) << qPrintable(statuses.join(" | "));
    // A round trip on the new connection: whatever was queued before it has
    // been written by now.
    camera->answer = SimulatedWiredCamera::Answer::ok;
    runTask(link->request(VrelV2PeerMessage::make(QUuid::createUuid(), session.deviceID,
        VrelV2PeerMessage::Kind::claimCamera), 5), 10s);

    QList<CamLinkFrameType> types;
    for (const CamLinkFrame::Message& m : camera->received)
        types.append(m.type);
    // Only the handshake and the control request reached the new camera; no fileAck came from the
    // earlier check.
    EXPECT_EQ(types, (QList<CamLinkFrameType> { CamLinkFrameType::pairHello, CamLinkFrameType::pairResponse,
        CamLinkFrameType::control }));
    EXPECT_FALSE(link->received().contains(transfer));
}

TEST_F(WiredOriginal, KilledReceiverLeavesNoPartialOriginalAndTheNextStartRemovesItsStaging)
{
    // The child receives the take and is killed at one write step; this
    // process then looks at what reached the disk and receives it again.
    const char* const kStep = "KAVRO_USB_TEST_STEP";
    // In the child: receive the take and be killed at the step named in the environment.
    if (cameratest::isKilledChild()) {
        const QString step = qEnvironmentVariable(kStep);
        // The parent wrote take.bin in the home it passed down.
        const QString file = homePath + QStringLiteral("/take.bin");
        const QUuid capture(qEnvironmentVariable("KAVRO_USB_TEST_CAPTURE"));
        const QUuid transfer(qEnvironmentVariable("KAVRO_USB_TEST_TRANSFER"));
        if (step == QStringLiteral("verifying")) {
            // At "verifying" the check itself kills the process, so the staged file is complete
            // but unchecked.
            validate = [](QString) -> QCoro::Task<MeasuredOriginal> {
                cameratest::killThisProcess();
                co_return MeasuredOriginal {};
            };
        }
        QObject::connect(link.get(), &Link::changed, link.get(), [&] {
            if (step == QStringLiteral("moved") && link->received().contains(transfer))
                cameratest::killThisProcess(); // before the acknowledgement goes out
        });
        connectCamera();
        link->expectOriginal(transfer, capture);
        announce(FileMeta { transfer, capture, 3 * MiB, sha256Of(file), "mov" });
        ASSERT_TRUE(spinUntil([&] { return link->incoming().has_value(); }, 5s));
        // Killed with an empty staging file.
        if (step == QStringLiteral("announced"))
            cameratest::killThisProcess();
        const QByteArray bytes = readAll(file);
        sendLarge(CamLinkFrameType::fileChunk, bytes.first(MiB));
        sendLarge(CamLinkFrameType::fileChunk, bytes.mid(MiB, MiB));
        ASSERT_TRUE(spinUntil([&] { return link->incoming() && link->incoming()->bytes == 2 * MiB; }, 5s));
        // Killed after two of the three MiB have been written.
        if (step == QStringLiteral("written"))
            cameratest::killThisProcess();
        sendLarge(CamLinkFrameType::fileChunk, bytes.mid(2 * MiB));
        finish(transfer);
        // Waits to be killed; reaching FAIL means the step never came.
        spinUntil([] { return false; }, 20s);
        FAIL() << "not killed at " << qPrintable(step);
    }

    const QString file = home.path() + QStringLiteral("/take.bin");
    // Three MiB from seed 9, so the digest is the same on every run.
    writeRandomFile(file, 3 * MiB, 9);
    const QString digest = sha256Of(file);
    // After each kill: "announced" leaves an empty staging file, "written" leaves 2 MiB of it, and
    // "verifying" leaves all 3 MiB. "moved" leaves no staging file, with the verified original
    // under its final name.
    const struct {
        const char* step;
        qint64 staged; // what is left under the staging name; -1 for nothing
        bool kept;     // the verified original is under its final name
    } cases[] = {
        { "announced", 0, false },
        { "written", 2 * MiB, false },
        { "verifying", 3 * MiB, false },
        { "moved", -1, true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        const QUuid capture = QUuid::createUuid();
        const QUuid transfer = QUuid::createUuid();
        // The child's environment carries the home, the step, and both identities in upper case.
        ASSERT_TRUE(cameratest::runKilledChild({ { kHomeVariable, QFile::encodeName(home.path()) },
            { kStep, c.step }, { "KAVRO_USB_TEST_CAPTURE", uuidUpperString(capture).toLatin1() },
            { "KAVRO_USB_TEST_TRANSFER", uuidUpperString(transfer).toLatin1() } }));
        const QString destination = destinationOf(capture, transfer);
        const QString staging = stagingOf(transfer);
        if (c.kept) {
            EXPECT_EQ(sha256Of(destination), digest);
        } else {
            EXPECT_FALSE(QFileInfo::exists(destination));
        }
        if (c.staged < 0) {
            EXPECT_FALSE(QFileInfo::exists(staging));
        } else {
            EXPECT_EQ(QFileInfo(staging).size(), c.staged);
        }

        // This process starts its link as the next one would: the leftover
        // goes; a verified original and a name not of the staging form stay.
        const QString foreign = link->originalsDirectory() + QStringLiteral("/.incoming-notes");
        writeFileAtomically(foreign, "kept");
        // Stopped and started as a new process would be; the start clears staging leftovers.
        link->stop();
        start();
        EXPECT_FALSE(QFileInfo::exists(staging));
        EXPECT_EQ(readAll(foreign), "kept");
        removeFile(foreign);
        if (c.kept) {
            EXPECT_EQ(sha256Of(destination), digest);
        }

        // The camera sends it again under a new transfer identity.
        connectCamera();
        const QUuid again = QUuid::createUuid();
        link->expectOriginal(again, capture);
        camera->received.clear();
        announce(FileMeta { again, capture, 3 * MiB, digest, "mov" });
        sendFile(file);
        finish(again);
        ASSERT_TRUE(spinUntil([&] { return link->received().contains(again); }, 10s)) << qPrintable(link->status());
        EXPECT_EQ(sha256Of(link->received().value(again)), digest);
        if (c.kept) {
            EXPECT_EQ(sha256Of(destination), digest) << "the earlier original stays";
        }
        // No staging name remains after the resend.
        EXPECT_FALSE(namesIn(link->originalsDirectory()).join(' ').contains(".incoming-"));
    }
}

TEST_F(WiredOriginal, FolderIsNamedAfterTheAccountDigest)
{
    const QString data = standardFolder(StandardFolder::applicationSupport);
    // The folder lies in the temporary home, which shows the HOME override from SetUp took effect.
    EXPECT_TRUE(data.startsWith(home.path()));
    // The folder is applicationSupport, then "/KavroVrel/Wired/", then the signed-in account's
    // key.
    EXPECT_EQ(link->originalsDirectory(), data + "/KavroVrel/Wired/" + accountKey(session.accountID));
    link->stop();
    // Publishing no session signs the account out.
    account->publishSession(std::nullopt);
    Link signedOut(*account, role, clock, linkOptions());
    // When signed out, the link uses the SHA-256 hex digest of "SignedOut" in place of an account
    // key.
    const QString hashed =
        QString::fromLatin1(QCryptographicHash::hash("SignedOut", QCryptographicHash::Sha256).toHex());
    EXPECT_EQ(signedOut.originalsDirectory(), data + "/KavroVrel/Wired/" + hashed);
}

} // namespace
} // namespace kavro::testing
