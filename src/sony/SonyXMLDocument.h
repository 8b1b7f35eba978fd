#pragma once

// A small bounded XML reader for the camera's description documents: a tree
// of elements (local names) with their direct character data, built under
// fixed limits, refusing document type and entity declarations outright.

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QUrl>

#include <memory>
#include <optional>
#include <vector>

namespace kavro {

// One element: its local name, the character data directly inside it in
// document order (untrimmed; CDATA sections add nothing) and its children.
struct SonyXMLNode {
    QString name;
    QString text;
    std::vector<std::unique_ptr<SonyXMLNode>> children;

    // The one child named `name`, or nothing when there is none and it is not
    // required. Two or more, or none when required: invalidDescriptor.
    const SonyXMLNode* child(const QString& name, bool required) const;
    // The trimmed text of the one child named `name`: a leaf whose text is
    // 1 to 2048 bytes of UTF-8 without control characters. Any breach throws
    // invalidDescriptor, for an optional element as much as a required one.
    std::optional<QString> childText(const QString& name, bool required) const;
};

// The builder of one parse. Every breach of a limit marks it invalid.
class SonyXMLDocument {
public:
    static constexpr qsizetype maximumBytes = 131072;
    static constexpr int maximumNodes = 2048;
    static constexpr int maximumDepth = 24;
    static constexpr int maximumNameLength = 128;
    static constexpr int maximumAttributes = 32;
    static constexpr qsizetype maximumTextBytes = 8192;
    static constexpr qsizetype maximumFieldBytes = 2048;

    void startElement(const QString& name, int attributeCount);
    void characters(const QString& text);
    void endElement(const QString& name);
    // Entity declarations and external entity requests refuse the document.
    void entityDeclaration() { m_invalid = true; }

    bool isInvalid() const { return m_invalid; }
    bool isComplete() const { return !m_invalid && m_stack.empty() && m_root; }
    std::unique_ptr<SonyXMLNode> takeRoot() { return std::move(m_root); }

private:
    std::unique_ptr<SonyXMLNode> m_root;
    std::vector<SonyXMLNode*> m_stack;
    std::vector<qsizetype> m_textBytes;
    int m_nodeCount = 0;
    bool m_invalid = false;
};

// Parses `document` (1 to 131072 bytes, UTF-8 or UTF-16) and returns its root
// element, which must be named `rootName`. Throws invalidDescriptor.
std::unique_ptr<SonyXMLNode> parseSonyXML(const QByteArray& document, const QString& rootName);

// Scheme equal exactly, host equal ignoring case, port equal with a missing
// port read as 443 for https and 80 otherwise.
bool isSameOrigin(const QUrl& a, const QUrl& b);

// 1 to 20 characters: non-empty runs of ASCII digits separated by single dots.
bool isSonyVersionString(const QString& text);

} // namespace kavro
