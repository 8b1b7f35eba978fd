/*
 * Placeholder pages that show a screen's name over a fixed note in a glass surface, with no
 * behaviour of their own. KavroCaptureView accepts the full argument list of its real screen but
 * keeps only the maximum preview height.
 */
#include "app/KavroPlaceholderScreens.h"

#include "style/KavroGlassSurface.h"

#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

namespace kavro {

// The title passed in is what navigationTitle returns to the stack; the screen name is only the
// headline shown on the page.
KavroPlaceholderPage::KavroPlaceholderPage(QString screenName, QString navigationTitle, QWidget* parent)
    : KavroPage(parent)
    , m_screenName(std::move(screenName))
    , m_navigationTitle(std::move(navigationTitle))
{
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(6);
    auto* name = new QLabel(m_screenName);
    name->setTextFormat(Qt::PlainText);
    QFont headline = name->font();
    headline.setWeight(QFont::DemiBold);
    headline.setPointSizeF(headline.pointSizeF() + 2);
    name->setFont(headline);
    auto* note = new QLabel(QStringLiteral("This screen is not available in this version of Kavro Vrel."));
    note->setTextFormat(Qt::PlainText);
    note->setWordWrap(true);
    // The placeholder-text palette role draws the note in the muted colour the platform uses for
    // hints.
    note->setForegroundRole(QPalette::PlaceholderText);
    column->addWidget(name);
    column->addWidget(note);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->addWidget(kavroGlassSurface(content, 18));
    layout->addStretch(1);
}

// Unnamed parameters are taken and dropped; the empty navigation title leaves the stack with no
// title from this page.
KavroCaptureView::KavroCaptureView(QUuid, QString, double maximumPreviewHeight, bool, RecordedAction,
                                   KavroShellServices, ProjectStore&, QWidget* parent)
    : KavroPlaceholderPage(QStringLiteral("Camera and recording"), QString(), parent)
    , m_maximumPreviewHeight(maximumPreviewHeight)
{
}

} // namespace kavro
