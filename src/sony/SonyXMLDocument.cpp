/*
 * Turns a camera description document into a SonyXMLNode tree under fixed limits. parseSonyXML
 * checks size and encoding and screens the raw bytes for document type and entity markup. It then
 * drives QXmlStreamReader, passing start, end and character events to a SonyXMLDocument builder.
 * The builder's stack of open elements tracks nesting and each element's text bytes, and any
 * breach marks it invalid and stops the loop. The root must carry the expected name.
 * SonyXMLNode::child and childText then read fields, throwing invalidDescriptor for duplicates,
 * missing required elements or unfit text.
 */
#include "sony/SonyXMLDocument.h"

#include "sony/SonyCameraError.h"
#include "sony/SonyDescriptorRequest.h"

#include "base/Text.h"

#include <QtCore/QStringDecoder>
#include <QtCore/QXmlStreamReader>

namespace kavro {

namespace {

[[noreturn]] void refuse()
{
    throw SonyCameraError(SonyCameraError::Kind::invalidDescriptor);
}

std::optional<QString> decodeStrictly(const QByteArray& bytes, QStringConverter::Encoding encoding)
{
    // With error tracking, a bad byte sequence sets hasError instead of passing as replacement
    // characters, so the caller can try the next encoding.
    QStringDecoder decoder(encoding, QStringConverter::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

int defaultPort(const QUrl& url)
{
    return url.scheme() == QLatin1String("https") ? 443 : 80;
}

} // namespace

const SonyXMLNode* SonyXMLNode::child(const QString& childName, bool required) const
{
    const SonyXMLNode* found = nullptr;
    // Scans every child rather than stopping at the first match, so that a duplicate is found and
    // refused.
    for (const auto& node : children) {
        if (node->name != childName)
            continue;
        if (found)
            refuse();
        found = node.get();
    }
    if (!found && required)
        refuse();
    return found;
}

std::optional<QString> SonyXMLNode::childText(const QString& childName, bool required) const
{
    const SonyXMLNode* node = child(childName, required);
    if (!node)
        return std::nullopt;
    // A field that has element children is refused even when its own text would pass.
    if (!node->children.empty())
        refuse();
    // The text is trimmed before the checks, so whitespace alone counts as empty and is refused.
    QString value = node->text.trimmed();
    if (value.isEmpty() || utf8ByteCount(value) > SonyXMLDocument::maximumFieldBytes || containsControlCharacters(value))
        refuse();
    return value;
}

void SonyXMLDocument::startElement(const QString& name, int attributeCount)
{
    if (m_invalid)
        return;
    ++m_nodeCount;
    // The element counts toward maximumNodes even when refused. Depth is compared before the push:
    // with 24 elements open, a 25th level is refused.
    if (m_nodeCount > maximumNodes || int(m_stack.size()) >= maximumDepth || name.size() > maximumNameLength
        || attributeCount > maximumAttributes) {
        m_invalid = true;
        return;
    }
    auto node = std::make_unique<SonyXMLNode>();
    node->name = name;
    SonyXMLNode* raw = node.get();
    if (!m_stack.empty()) {
        m_stack.back()->children.push_back(std::move(node));
    } else if (!m_root) {
        m_root = std::move(node);
    } else {
        m_invalid = true;
        return;
    }
    m_stack.push_back(raw);
    // There is one counter per open element, so the 8192-byte limit applies to each element's
    // direct text, not to the whole document.
    m_textBytes.push_back(0);
}

void SonyXMLDocument::characters(const QString& text)
{
    // Text outside any element, such as whitespace around the root, is ignored.
    if (m_invalid || m_stack.empty())
        return;
    const qsizetype total = m_textBytes.back() + utf8ByteCount(text);
    if (total > maximumTextBytes) {
        m_invalid = true;
        return;
    }
    m_textBytes.back() = total;
    m_stack.back()->text += text;
}

void SonyXMLDocument::endElement(const QString& name)
{
    if (m_invalid)
        return;
    // An end that does not match the innermost open element invalidates the builder.
    if (m_stack.empty() || m_stack.back()->name != name) {
        m_invalid = true;
        return;
    }
    m_stack.pop_back();
    m_textBytes.pop_back();
}

std::unique_ptr<SonyXMLNode> parseSonyXML(const QByteArray& document, const QString& rootName)
{
    if (document.isEmpty() || document.size() > SonyXMLDocument::maximumBytes)
        refuse();
    // UTF-8 is tried first; UTF-16 is tried only when that decode fails.
    std::optional<QString> text = decodeStrictly(document, QStringConverter::Utf8);
    if (!text)
        text = decodeStrictly(document, QStringConverter::Utf16);
    if (!text || text->isEmpty())
        refuse();
    // Screened before any parsing: no document type, so no entity of any kind.
    // The bytes without their zero bytes show the markup as ASCII in UTF-8 and
    // in UTF-16 of either byte order, with or without a byte-order mark
    // (without one, UTF-16 also passes as UTF-8 and the decoded text hides it).
    QByteArray markup = document;
    // For example, UTF-16LE '<' followed by a zero byte becomes '<' alone, so "<!DOCTYPE" shows as
    // the same ASCII run in every encoding.
    markup.removeIf([](char byte) { return byte == '\0'; });
    if (QLatin1StringView(markup).contains(QLatin1String("<!DOCTYPE"), Qt::CaseInsensitive)
        || QLatin1StringView(markup).contains(QLatin1String("<!ENTITY"), Qt::CaseInsensitive))
        refuse();

    SonyXMLDocument builder;
    // The reader is given the raw bytes, not the decoded text, and detects the encoding itself.
    QXmlStreamReader reader(document);
    reader.setNamespaceProcessing(true);
    // The loop stops as soon as the builder is invalid, so a breach ends the read without building
    // more.
    while (!reader.atEnd() && !builder.isInvalid()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::StartElement:
            builder.startElement(reader.name().toString(), int(reader.attributes().size()));
            break;
        case QXmlStreamReader::EndElement:
            builder.endElement(reader.name().toString());
            break;
        case QXmlStreamReader::Characters:
            // CDATA sections are skipped, so their content never reaches a node's text.
            if (!reader.isCDATA())
                builder.characters(reader.text().toString());
            break;
        // A document type or entity reference met here also invalidates the builder, besides the
        // byte screen above.
        case QXmlStreamReader::DTD:
        case QXmlStreamReader::EntityReference:
            builder.entityDeclaration();
            break;
        default:
            break;
        }
    }
    // isComplete needs every element closed and a root present, so a cut-off document is refused.
    if (reader.hasError() || !builder.isComplete())
        refuse();
    std::unique_ptr<SonyXMLNode> root = builder.takeRoot();
    if (root->name != rootName)
        refuse();
    return root;
}

bool isSameOrigin(const QUrl& a, const QUrl& b)
{
    if (a.scheme() != b.scheme())
        return false;
    if (a.host().toLower() != b.host().toLower())
        return false;
    return a.port(defaultPort(a)) == b.port(defaultPort(b));
}

bool isSonyVersionString(const QString& text)
{
    if (text.isEmpty() || text.size() > 20)
        return false;
    // KeepEmptyParts makes "1..2", ".1" and "1." yield an empty piece, which refuses the string.
    for (const QString& piece : text.split(QLatin1Char('.'), Qt::KeepEmptyParts)) {
        if (piece.isEmpty())
            return false;
        for (const QChar c : piece) {
            if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                return false;
        }
    }
    return true;
}

} // namespace kavro
