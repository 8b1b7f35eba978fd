/*
 * Builds outgoing PTP data containers and parses the bulk-in stream of one transaction.
 * UsbPtpInbound is fed transfers one at a time and tracks whether it is inside a data block and
 * how many bytes of it remain. It appends data bytes to dataIn, and it stops at the response
 * block, at a framing fault, at a transaction mismatch or at an over-long data phase. Once it is
 * done, further transfers are ignored.
 */
#include "platform/UsbPtpDevice.h"

#include <QtCore/QtEndian>

namespace kavro {

UsbPtpError::UsbPtpError(const QString& detail)
    : Error(QStringLiteral("The camera's USB connection failed."), QStringLiteral("libusb"), detail)
{
}

UsbPtpDevice::~UsbPtpDevice() = default;
UsbPtpDeviceBrowser::~UsbPtpDeviceBrowser() = default;

QByteArray usbPtpDataContainer(quint16 code, quint32 transaction, const QByteArray& data)
{
    // The header starts zeroed and is filled at offsets 0 (length), 4 (type), 6 (code) and 8
    // (transaction).
    QByteArray container(usbPtpHeaderBytes, '\0');
    // Computed in 64 bits so that a data size near the 32-bit limit does not wrap when the 12
    // header bytes are added.
    const quint64 length = quint64(usbPtpHeaderBytes) + quint64(data.size());
    // A phase too long for the 32-bit length announces 0xFFFFFFFF, the
    // marker of a length the receiver takes from the transfer's end.
    qToLittleEndian<quint32>(length > 0xFFFFFFFFULL ? 0xFFFFFFFFU : quint32(length), container.data());
    qToLittleEndian<quint16>(quint16(UsbPtpContainerType::data), container.data() + 4);
    qToLittleEndian<quint16>(code, container.data() + 6);
    qToLittleEndian<quint32>(transaction, container.data() + 8);
    container.append(data);
    return container;
}

UsbPtpInbound::UsbPtpInbound(quint32 transaction, qint64 maximumDataBytes)
    : m_transaction(transaction)
    , m_maximumDataBytes(maximumDataBytes)
{
}

bool UsbPtpInbound::take(const QByteArray& transfer)
{
    if (m_done)
        return true;
    if (m_inData) {
        // A zero-length transfer ends a block whose size is a multiple of
        // the packet size; the length field already says where it ends.
        const qint64 piece = std::min<qint64>(m_dataRemaining, transfer.size());
        if (dataIn.size() + piece > m_maximumDataBytes) {
            // Keeps exactly one byte over the limit. With a limit of 100, 90 bytes held and a
            // 20-byte piece, it appends 11 bytes to reach 101, so a dataIn larger than
            // maximumDataBytes marks the refusal.
            dataIn.append(transfer.constData(), m_maximumDataBytes + 1 - dataIn.size());
            end();
            return true;
        }
        dataIn.append(transfer.constData(), piece);
        m_dataRemaining -= piece;
        if (m_dataRemaining == 0)
            m_inData = false;
        // Bytes past the data block are parsed as a new container, with m_inData already cleared.
        if (transfer.size() > piece) {
            // The response block may follow in the same transfer.
            return take(transfer.mid(piece));
        }
        return false;
    }
    // An empty transfer between containers is skipped without ending the transaction.
    if (transfer.isEmpty())
        return false;
    if (transfer.size() < usbPtpHeaderBytes) {
        end();
        return true;
    }
    const quint32 length = qFromLittleEndian<quint32>(transfer.constData());
    const quint16 type = qFromLittleEndian<quint16>(transfer.constData() + 4);
    const quint32 transaction = qFromLittleEndian<quint32>(transfer.constData() + 8);
    if (type == quint16(UsbPtpContainerType::response)) {
        // The response is cut to its announced length when the transfer holds more; one announcing
        // less than a header is kept whole.
        response = transfer.left(std::min<qint64>(qint64(length), transfer.size()));
        if (length < usbPtpHeaderBytes)
            response = transfer;
        end();
        return true;
    }
    // m_sawData allows only one data block per transaction; an event or command container also
    // ends the transaction here.
    if (type != quint16(UsbPtpContainerType::data) || m_sawData || length < usbPtpHeaderBytes
        || transaction != m_transaction) {
        end();
        return true;
    }
    m_inData = true;
    m_sawData = true;
    // A length of 112, for example, leaves 100 data bytes to collect from the rest of this
    // transfer and from later transfers.
    m_dataRemaining = qint64(length) - usbPtpHeaderBytes;
    const QByteArray rest = transfer.mid(usbPtpHeaderBytes);
    // A data block holding only its header leaves nothing to wait for, so the next container read
    // is taken as the response.
    if (m_dataRemaining == 0)
        m_inData = false;
    return rest.isEmpty() ? false : take(rest);
}

} // namespace kavro
