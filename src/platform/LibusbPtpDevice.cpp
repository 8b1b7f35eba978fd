/*
 * Speaks PTP to USB still-image cameras through libusb, with all the work driven from the Qt event
 * loop. LibusbEventPump owns the libusb context and turns its file descriptors into
 * QSocketNotifiers, adding a 50 ms timer when libusb's timeouts have no descriptors; each wake-up
 * runs one non-blocking event pass. The browser and its devices share the pump through shared_ptr.
 * LibusbPtpDeviceBrowser learns of devices by hot-plug reports or a single enumeration and makes a
 * LibusbPtpDevice for each one that has a PTP still-image interface. A device claims that
 * interface when a session opens, then runs one command at a time as a chain of asynchronous
 * transfers: command out, an optional data phase, then bulk-in reads until the answer is whole,
 * while an interrupt-in read stays posted for events.
 */
#include "platform/LibusbPtpDevice.h"

#include <algorithm>

#include <QtCore/QSocketNotifier>
#include <QtCore/QTimer>
#include <QtCore/QtEndian>

#include <libusb.h>

#include <poll.h>

namespace kavro {

namespace {

// Still-image capture class, PTP subclass and protocol.
constexpr int stillImageClass = 6;
constexpr int stillImageSubclass = 1;
constexpr int ptpProtocol = 1;
// One bulk-in read asks for up to this many bytes. A longer answer arrives over several reads,
// which readNext keeps posting until UsbPtpInbound reports it complete.
constexpr int bulkInBufferBytes = 256 * 1024;
constexpr int interruptBufferBytes = 64;

QString errorText(int code)
{
    // The detail is libusb's symbolic error name, for example "LIBUSB_ERROR_ACCESS".
    return QString::fromLatin1(libusb_error_name(code));
}

// The still-image interface of the active configuration, or -1.
int stillImageInterface(libusb_device* device)
{
    libusb_config_descriptor* config = nullptr;
    // Falls back to the first configuration when the active one cannot be read.
    if (libusb_get_active_config_descriptor(device, &config) != LIBUSB_SUCCESS
        && libusb_get_config_descriptor(device, 0, &config) != LIBUSB_SUCCESS)
        return -1;
    int found = -1;
    // The outer loop stops at the first interface with a matching alternate setting. The result is
    // that setting's bInterfaceNumber, not the array index.
    for (int i = 0; i < config->bNumInterfaces && found < 0; ++i) {
        const libusb_interface& interface = config->interface[i];
        for (int a = 0; a < interface.num_altsetting; ++a) {
            const libusb_interface_descriptor& setting = interface.altsetting[a];
            if (setting.bInterfaceClass == stillImageClass && setting.bInterfaceSubClass == stillImageSubclass
                && setting.bInterfaceProtocol == ptpProtocol) {
                found = setting.bInterfaceNumber;
                break;
            }
        }
    }
    libusb_free_config_descriptor(config);
    return found;
}

} // namespace

// One libusb context whose descriptors the Qt event loop watches.
class LibusbEventPump : public QObject {
public:
    LibusbEventPump()
    {
        // On failure m_context stays null, and handle() and the destructor check for that. The
        // error text is kept for the browser to report.
        const int status = libusb_init(&m_context);
        if (status != LIBUSB_SUCCESS) {
            m_context = nullptr;
            m_error = errorText(status);
            return;
        }
        // Descriptors libusb already holds are picked up here. Descriptors made later arrive
        // through the added and removed notifiers registered next.
        if (const libusb_pollfd** fds = libusb_get_pollfds(m_context)) {
            for (const libusb_pollfd** fd = fds; *fd; ++fd)
                added((*fd)->fd, (*fd)->events, this);
            libusb_free_pollfds(fds);
        }
        libusb_set_pollfd_notifiers(m_context, &LibusbEventPump::added, &LibusbEventPump::removed, this);
        if (!libusb_pollfds_handle_timeouts(m_context)) {
            // Old kernels without timer descriptors: look for expired timeouts.
            auto* timer = new QTimer(this);
            connect(timer, &QTimer::timeout, this, [this] { handle(); });
            timer->start(50);
        }
    }

    // The notifiers are unset first, so libusb_exit cannot call removed on an object being
    // destroyed. The socket notifiers have no parent, so they are deleted here.
    ~LibusbEventPump() override
    {
        if (!m_context)
            return;
        libusb_set_pollfd_notifiers(m_context, nullptr, nullptr, nullptr);
        for (const QList<QSocketNotifier*>& list : std::as_const(m_notifiers))
            qDeleteAll(list);
        m_notifiers.clear();
        libusb_exit(m_context);
    }

    libusb_context* context() const { return m_context; }
    QString error() const { return m_error; }

    void handle()
    {
        if (!m_context)
            return;
        // A zero timeout makes the pass non-blocking: it handles whatever is ready and returns, so
        // a notifier never stalls the event loop.
        timeval zero {0, 0};
        libusb_handle_events_timeout_completed(m_context, &zero, nullptr);
    }

    // Runs libusb's events until `done()` holds or `milliseconds` pass: used
    // only while tearing a device down, to collect its cancelled transfers.
    template <typename Done>
    void drain(Done done, int milliseconds)
    {
        // Works in 10 ms steps. For example, 2000 ms allows at most 200 passes, and the loop stops
        // early once done() holds.
        for (int i = 0; i < milliseconds / 10 && !done(); ++i) {
            timeval tenth {0, 10000};
            libusb_handle_events_timeout_completed(m_context, &tenth, nullptr);
        }
    }

private:
    // Any notifiers already on this descriptor are dropped first, so a descriptor re-added with
    // other events is watched once. POLLIN gets a Read notifier and POLLOUT a Write notifier. The
    // notifiers have no parent and are owned through m_notifiers.
    static void added(int fd, short events, void* user)
    {
        auto* self = static_cast<LibusbEventPump*>(user);
        removed(fd, user);
        QList<QSocketNotifier*>& list = self->m_notifiers[fd];
        const auto watch = [&](QSocketNotifier::Type type) {
            auto* notifier = new QSocketNotifier(fd, type);
            QObject::connect(notifier, &QSocketNotifier::activated, self, [self] { self->handle(); });
            list.append(notifier);
        };
        if (events & POLLIN)
            watch(QSocketNotifier::Read);
        if (events & POLLOUT)
            watch(QSocketNotifier::Write);
    }

    // Notifiers are disabled and deleted later rather than at once, because this can run inside a
    // libusb pass started by one of their own activated signals.
    static void removed(int fd, void* user)
    {
        auto* self = static_cast<LibusbEventPump*>(user);
        const QList<QSocketNotifier*> list = self->m_notifiers.take(fd);
        for (QSocketNotifier* notifier : list) {
            notifier->setEnabled(false);
            notifier->deleteLater();
        }
    }

    libusb_context* m_context = nullptr;
    QString m_error;
    QHash<int, QList<QSocketNotifier*>> m_notifiers;
};

// ---- device ---------------------------------------------------------------------

struct LibusbPtpDevice::Command {
    // Called once with either the result or an error. Both the bulk-in completion and failCommand
    // move m_command out before calling it.
    CommandCompletion completion;
    // Reset once the data container is built, so a command holds at most one pending data phase.
    std::optional<QByteArray> outData;
    UsbPtpInbound inbound;
    quint16 code = 0;
    quint32 transaction = 0;
};

LibusbPtpDevice::LibusbPtpDevice(std::shared_ptr<LibusbEventPump> pump, libusb_device* device, int interfaceNumber,
                                 QObject* parent)
    : UsbPtpDevice(parent)
    , m_pump(std::move(pump))
    , m_device(libusb_ref_device(device))
    , m_interface(interfaceNumber)
{
    libusb_device_descriptor descriptor {};
    if (libusb_get_device_descriptor(device, &descriptor) == LIBUSB_SUCCESS) {
        m_vendorID = descriptor.idVendor;
        m_productID = descriptor.idProduct;
    }
    // Builds the identifier from the bus number and the port path. For example, bus 3 with ports
    // {1, 4} gives "usb:3-1.4".
    quint8 ports[8] = {};
    const int depth = libusb_get_port_numbers(device, ports, int(sizeof ports));
    m_identifier = QStringLiteral("usb:%1").arg(libusb_get_bus_number(device));
    for (int i = 0; i < depth; ++i)
        m_identifier += (i == 0 ? QLatin1Char('-') : QLatin1Char('.')) + QString::number(ports[i]);
    // The serial number is a string descriptor: reading it needs the device
    // opened for a moment. A device that cannot be opened has none to us.
    if (descriptor.iSerialNumber != 0) {
        libusb_device_handle* handle = nullptr;
        if (libusb_open(device, &handle) == LIBUSB_SUCCESS) {
            unsigned char serial[256] = {};
            const int length = libusb_get_string_descriptor_ascii(handle, descriptor.iSerialNumber, serial,
                                                                  int(sizeof serial));
            libusb_close(handle);
            const QString text = length > 0 ? QString::fromLatin1(reinterpret_cast<const char*>(serial), length).trimmed()
                                            : QString();
            // The serial is kept only when it is non-empty after trimming and every character lies
            // in 0x21–0x7E, which excludes spaces and control codes.
            const bool printable = !text.isEmpty()
                                   && std::all_of(text.cbegin(), text.cend(), [](QChar c) { return c.unicode() > 0x20 && c.unicode() < 0x7F; });
            if (printable)
                m_serialNumber = text;
        }
    }
    // For example, vendor 0x1234 and product 0xab give "USB camera 1234:00ab".
    m_name = QStringLiteral("USB camera %1:%2")
                 .arg(m_vendorID, 4, 16, QLatin1Char('0'))
                 .arg(m_productID, 4, 16, QLatin1Char('0'));
}

LibusbPtpDevice::~LibusbPtpDevice()
{
    // Makes transferDone ignore the cancelled transfers as they come back. drain then waits up to
    // 2 s for all of them.
    m_closing = true;
    for (libusb_transfer* transfer : m_inFlight.keys())
        libusb_cancel_transfer(transfer);
    m_pump->drain([this] { return m_inFlight.isEmpty(); }, 2000);
    // Transfers that never came back are left allocated rather than freed
    // under libusb's feet.
    if (m_handle && m_inFlight.isEmpty()) {
        libusb_release_interface(m_handle, m_interface);
        libusb_close(m_handle);
    }
    libusb_unref_device(m_device);
}

void LibusbPtpDevice::requestOpenSession(OpenCompletion completion)
{
    // A device runs one session in its lifetime. Once m_handle is set, or closing has begun, later
    // calls fail.
    if (m_handle || m_closing) {
        completion(std::make_exception_ptr(UsbPtpError(QStringLiteral("session already used"))));
        return;
    }
    int status = libusb_open(m_device, &m_handle);
    if (status != LIBUSB_SUCCESS) {
        m_handle = nullptr;
        completion(std::make_exception_ptr(UsbPtpError(errorText(status))));
        return;
    }
    // libusb then detaches any kernel driver bound to the interface when it is claimed.
    libusb_set_auto_detach_kernel_driver(m_handle, 1);
    status = libusb_claim_interface(m_handle, m_interface);
    if (status != LIBUSB_SUCCESS) {
        libusb_close(m_handle);
        m_handle = nullptr;
        completion(std::make_exception_ptr(UsbPtpError(errorText(status))));
        return;
    }
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_active_config_descriptor(m_device, &config) == LIBUSB_SUCCESS) {
        // Only alternate setting 0 of the claimed interface is searched. The packet size is taken
        // from the bulk-in endpoint and is at least 1, so the modulo in transferDone never divides
        // by zero.
        for (int i = 0; i < config->bNumInterfaces; ++i) {
            const libusb_interface_descriptor& setting = config->interface[i].altsetting[0];
            if (setting.bInterfaceNumber != m_interface)
                continue;
            for (int e = 0; e < setting.bNumEndpoints; ++e) {
                const libusb_endpoint_descriptor& endpoint = setting.endpoint[e];
                const int kind = endpoint.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK;
                const bool in = endpoint.bEndpointAddress & LIBUSB_ENDPOINT_IN;
                if (kind == LIBUSB_TRANSFER_TYPE_BULK && in) {
                    m_bulkIn = endpoint.bEndpointAddress;
                    m_packetSize = std::max<int>(1, endpoint.wMaxPacketSize);
                } else if (kind == LIBUSB_TRANSFER_TYPE_BULK) {
                    m_bulkOut = endpoint.bEndpointAddress;
                } else if (kind == LIBUSB_TRANSFER_TYPE_INTERRUPT && in) {
                    m_interruptIn = endpoint.bEndpointAddress;
                }
            }
        }
        libusb_free_config_descriptor(config);
    }
    if (!m_bulkIn || !m_bulkOut) {
        completion(std::make_exception_ptr(UsbPtpError(QStringLiteral("no bulk endpoints"))));
        return;
    }
    // The event pipe is optional. Its read is posted here once and posted again from transferDone
    // after each event.
    if (m_interruptIn)
        submit(Pipe::interruptIn, QByteArray(interruptBufferBytes, '\0'));
    completion(nullptr);
}

void LibusbPtpDevice::requestSendPTPCommand(QByteArray command, std::optional<QByteArray> outData,
                                            qint64 maximumDataBytes, CommandCompletion completion)
{
    // One command runs at a time. The header size check keeps the reads below in bounds: the PTP
    // container's little-endian code sits at offset 6 and its transaction ID at offset 8.
    if (!m_handle || m_closing || m_command || command.size() < usbPtpHeaderBytes) {
        completion(std::make_exception_ptr(UsbPtpError(QStringLiteral("no open session"))));
        return;
    }
    const quint16 code = qFromLittleEndian<quint16>(command.constData() + 6);
    const quint32 transaction = qFromLittleEndian<quint32>(command.constData() + 8);
    // The inbound collector matches answers to this transaction and limits the data phase to
    // maximumDataBytes.
    m_command.reset(new Command {std::move(completion), std::move(outData), UsbPtpInbound(transaction, maximumDataBytes),
                                 code, transaction});
    if (!submit(Pipe::commandOut, command))
        failCommand(QStringLiteral("could not send the command"));
}

void LibusbPtpDevice::requestCloseSession()
{
    // Repeat calls do nothing. The interface is released here if nothing is in flight; otherwise
    // transferDone releases it when the last cancelled transfer returns.
    if (m_closing)
        return;
    m_closing = true;
    failCommand(QStringLiteral("session closed"));
    for (libusb_transfer* transfer : m_inFlight.keys())
        libusb_cancel_transfer(transfer);
    releaseWhenIdle();
}

void LibusbPtpDevice::markRemoved()
{
    // Only reports the removal; the session is not closed here.
    emit removed();
}

void LibusbPtpDevice::releaseWhenIdle()
{
    if (!m_closing || !m_inFlight.isEmpty() || !m_handle)
        return;
    libusb_release_interface(m_handle, m_interface);
    libusb_close(m_handle);
    m_handle = nullptr;
}

bool LibusbPtpDevice::submit(Pipe pipe, QByteArray bytes)
{
    // Zero isochronous packets are needed, since only bulk and interrupt transfers are used.
    libusb_transfer* transfer = libusb_alloc_transfer(0);
    if (!transfer)
        return false;
    auto* buffer = new QByteArray(std::move(bytes));
    // Command, data and zero-length transfers all use the bulk-out endpoint.
    const quint8 endpoint = pipe == Pipe::bulkIn ? m_bulkIn : pipe == Pipe::interruptIn ? m_interruptIn : m_bulkOut;
    // A final timeout of 0 means no timeout, so a read waits until the device sends or the
    // transfer is cancelled.
    if (pipe == Pipe::interruptIn)
        libusb_fill_interrupt_transfer(transfer, m_handle, endpoint, reinterpret_cast<unsigned char*>(buffer->data()),
                                       int(buffer->size()), &LibusbPtpDevice::onTransfer, this, 0);
    else
        libusb_fill_bulk_transfer(transfer, m_handle, endpoint, reinterpret_cast<unsigned char*>(buffer->data()),
                                  int(buffer->size()), &LibusbPtpDevice::onTransfer, this, 0);
    transfer->flags = 0;
    // m_inFlight and m_buffers are both keyed by the transfer. onTransfer takes the entries out of
    // both.
    m_inFlight.insert(transfer, pipe);
    // The buffer travels with the transfer and is freed with it.
    transfer->user_data = this;
    m_buffers.insert(transfer, buffer);
    // A rejected submit undoes both map entries, so m_inFlight lists only transfers that libusb
    // will call back for.
    if (libusb_submit_transfer(transfer) != LIBUSB_SUCCESS) {
        m_inFlight.remove(transfer);
        delete m_buffers.take(transfer);
        libusb_free_transfer(transfer);
        return false;
    }
    return true;
}

void LibusbPtpDevice::onTransfer(libusb_transfer* transfer)
{
    // Runs inside a libusb event pass, from handle or drain. The buffer is cut to actual_length,
    // so a 12-byte answer in a 262144-byte buffer yields 12 bytes. The transfer is freed before
    // transferDone, which may submit new ones.
    auto* self = static_cast<LibusbPtpDevice*>(transfer->user_data);
    const Pipe pipe = self->m_inFlight.take(transfer);
    std::unique_ptr<QByteArray> buffer(self->m_buffers.take(transfer));
    const int status = transfer->status;
    QByteArray bytes = buffer->left(transfer->actual_length);
    libusb_free_transfer(transfer);
    self->transferDone(pipe, status, std::move(bytes));
}

void LibusbPtpDevice::transferDone(Pipe pipe, int status, QByteArray bytes)
{
    // While closing, every completion, cancelled or not, only counts toward releasing the
    // interface.
    if (m_closing) {
        releaseWhenIdle();
        return;
    }
    if (status != LIBUSB_TRANSFER_COMPLETED) {
        const QString detail = status == LIBUSB_TRANSFER_NO_DEVICE ? QStringLiteral("device gone")
            : status == LIBUSB_TRANSFER_STALL                      ? QStringLiteral("pipe stalled")
                                                                   : QStringLiteral("transfer failed");
        // A failure on the event pipe ends the session. A failure on any other pipe fails the
        // pending command and reports the error.
        if (pipe == Pipe::interruptIn) {
            emit sessionClosed(detail);
        } else {
            failCommand(detail);
            emit errorEncountered(detail);
        }
        return;
    }
    switch (pipe) {
    case Pipe::interruptIn:
        if (!bytes.isEmpty())
            emit ptpEventReceived(bytes);
        if (!m_closing && !submit(Pipe::interruptIn, QByteArray(interruptBufferBytes, '\0')))
            emit sessionClosed(QStringLiteral("event pipe lost"));
        return;
    case Pipe::commandOut:
        if (!m_command)
            return;
        if (m_command->outData) {
            QByteArray container = usbPtpDataContainer(m_command->code, m_command->transaction, *m_command->outData);
            m_command->outData.reset();
            // A block ending exactly on a packet boundary needs a
            // zero-length packet to mark its end.
            const bool needsZeroLength = container.size() % m_packetSize == 0;
            if (!submit(Pipe::dataOut, std::move(container))
                || (needsZeroLength && !submit(Pipe::zeroLengthOut, QByteArray())))
                failCommand(QStringLiteral("could not send the data phase"));
            return;
        }
        readNext();
        return;
    case Pipe::dataOut:
        // While a zero-length packet is still in flight, reading waits for it to finish, so the
        // bulk-in read starts only after the whole data phase has gone out.
        if (m_command && !m_inFlight.values().contains(Pipe::zeroLengthOut))
            readNext();
        return;
    case Pipe::zeroLengthOut:
        readNext();
        return;
    case Pipe::bulkIn:
        if (!m_command)
            return;
        // take reports true once the answer is complete. The command is moved out before its
        // completion runs, so the completion may start the next command.
        if (m_command->inbound.take(bytes)) {
            std::unique_ptr<Command> done = std::move(m_command);
            done->completion(CommandResult {std::move(done->inbound.dataIn), std::move(done->inbound.response)});
            return;
        }
        readNext();
        return;
    }
}

void LibusbPtpDevice::readNext()
{
    // Reads only while a command is pending, which covers zeroLengthOut finishing after the
    // command already failed.
    if (m_command && !submit(Pipe::bulkIn, QByteArray(bulkInBufferBytes, '\0')))
        failCommand(QStringLiteral("could not read the answer"));
}

void LibusbPtpDevice::failCommand(const QString& detail)
{
    // Moving out first means a completion that sends a new command is not overwritten. Nothing
    // happens when no command is pending.
    if (std::unique_ptr<Command> command = std::move(m_command))
        command->completion(std::make_exception_ptr(UsbPtpError(detail)));
}

// ---- browser ----------------------------------------------------------------------

int hotplugTrampoline(libusb_context* context, libusb_device* device, libusb_hotplug_event event, void* user)
{
    // libusb's callback type takes libusb_hotplug_event; the trampoline passes it on as an int.
    return LibusbPtpDeviceBrowser::onHotplug(context, device, int(event), user);
}

LibusbPtpDeviceBrowser::LibusbPtpDeviceBrowser(QObject* parent)
    : UsbPtpDeviceBrowser(parent)
{
}

LibusbPtpDeviceBrowser::~LibusbPtpDeviceBrowser()
{
    if (m_pump && m_pump->context() && m_hotplug)
        libusb_hotplug_deregister_callback(m_pump->context(), m_hotplug);
    // Cleared after deregistering, so no queued arrival can refill the map through a registered
    // callback.
    m_devices.clear();
}

void LibusbPtpDeviceBrowser::start()
{
    // Runs once. If libusb_init fails, m_unavailable is set and no devices are ever reported.
    if (m_started)
        return;
    m_started = true;
    m_pump = std::make_shared<LibusbEventPump>();
    if (!m_pump->context()) {
        m_unavailable = m_pump->error();
        return;
    }
    // LIBUSB_HOTPLUG_ENUMERATE also reports devices that are already attached as arrivals, so
    // success needs no listing. If registration fails, its error is kept and the code falls back
    // to one enumeration.
    if (libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG)) {
        const int status = libusb_hotplug_register_callback(
            m_pump->context(), LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT,
            LIBUSB_HOTPLUG_ENUMERATE, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
            &hotplugTrampoline, this, &m_hotplug);
        if (status == LIBUSB_SUCCESS)
            return;
        m_unavailable = errorText(status);
    }
    // Without hot-plug reports, the devices attached now are all we learn of.
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(m_pump->context(), &list);
    for (ssize_t i = 0; i < count; ++i)
        arrived(list[i]);
    // The second argument 1 drops the list's references. Devices that were kept hold their own
    // reference, taken in the LibusbPtpDevice constructor.
    if (list)
        libusb_free_device_list(list, 1);
}

int LibusbPtpDeviceBrowser::onHotplug(libusb_context*, libusb_device* device, int event, void* user)
{
    auto* self = static_cast<LibusbPtpDeviceBrowser*>(user);
    // libusb must not be re-entered from its own callback: the work is done
    // from the event loop.
    libusb_ref_device(device);
    QMetaObject::invokeMethod(
        self,
        [self, device, event] {
            if (event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED)
                self->arrived(device);
            else
                self->left(device);
            libusb_unref_device(device);
        },
        Qt::QueuedConnection);
    // Returning 0 keeps the callback registered; a nonzero return would deregister it in libusb.
    return 0;
}

void LibusbPtpDeviceBrowser::arrived(libusb_device* device)
{
    // Devices are keyed by libusb_device pointer, so a repeated arrival report makes no second
    // camera.
    if (m_devices.contains(device))
        return;
    const int interface = stillImageInterface(device);
    if (interface < 0)
        return;
    auto camera = std::make_shared<LibusbPtpDevice>(m_pump, device, interface);
    m_devices.insert(device, camera);
    emit deviceAdded(camera);
}

void LibusbPtpDeviceBrowser::left(libusb_device* device)
{
    // take removes the entry. An unknown device, such as one without a still-image interface, is
    // ignored.
    const std::shared_ptr<LibusbPtpDevice> camera = m_devices.take(device);
    if (!camera)
        return;
    camera->markRemoved();
    emit deviceRemoved(camera);
}

} // namespace kavro
