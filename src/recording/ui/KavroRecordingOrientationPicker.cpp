/*
 * Builds the portrait/landscape picker: a title, a row of checkable segments in one exclusive
 * button group, a note shown when no orientation is offered, and a Sony note. The constructor lays
 * out the fixed widgets once and then calls `rebuild`, which `setInputs` also calls. `rebuild`
 * recreates the segment buttons only when the offered list changes, and on every call re-checks
 * the segments and updates what is visible. Each button's id in the group is the integer value of
 * its orientation, which is how `segment` and the checking loop find it. A click first rebuilds,
 * putting the check back on the given orientation, and then hands the clicked orientation to the
 * action.
 */
#include "recording/ui/KavroRecordingOrientationPicker.h"

#include "style/KavroTextStyles.h"

#include <QtWidgets/QButtonGroup>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

namespace kavro {

QString KavroRecordingOrientationPicker::title(bool sony)
{
    // Used both as the visible title and as the accessible name of the segment row.
    return sony ? QStringLiteral("Framing orientation") : QStringLiteral("Video orientation");
}

QString KavroRecordingOrientationPicker::segmentTitle(KavroRecordingOrientation orientation)
{
    return orientation == KavroRecordingOrientation::landscape ? QStringLiteral("Landscape")
                                                               : QStringLiteral("Portrait");
}

KavroRecordingOrientationPicker::KavroRecordingOrientationPicker(Inputs inputs, Action action, QWidget* parent)
    : QWidget(parent)
    , m_inputs(std::move(inputs))
    , m_action(std::move(action))
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    m_title = kavroLabel(QString(), KavroTextStyle::subheadline);
    QFont semibold = m_title->font();
    semibold.setWeight(QFont::DemiBold);
    m_title->setFont(semibold);
    column->addWidget(m_title);

    m_segments = new QWidget;
    auto* row = new QHBoxLayout(m_segments);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    // Exclusive, so checking one segment unchecks the others; `rebuild` turns this off only while
    // it sets the checks.
    m_group = new QButtonGroup(this);
    m_group->setExclusive(true);
    column->addWidget(m_segments);

    m_unsupported =
        kavroLabel(QStringLiteral("Connect an updated Kavro camera to read its supported recording orientations."),
                   KavroTextStyle::caption, KavroTextTone::secondary);
    column->addWidget(m_unsupported);
    m_sonyNote = kavroLabel(QStringLiteral("Rotate the Sony camera for portrait recording. This framing choice does "
                                           "not rotate the Sony\u2019s original; its live image keeps the camera\u2019s "
                                           "actual proportions."),
                            KavroTextStyle::caption, KavroTextTone::secondary);
    column->addWidget(m_sonyNote);
    rebuild();
}

void KavroRecordingOrientationPicker::setInputs(Inputs inputs)
{
    m_inputs = std::move(inputs);
    rebuild();
}

QAbstractButton* KavroRecordingOrientationPicker::segment(KavroRecordingOrientation orientation) const
{
    // Null when `orientation` is not offered, since only offered orientations are added to the
    // group, under their integer value as id.
    return m_group->button(static_cast<int>(orientation));
}

void KavroRecordingOrientationPicker::rebuild()
{
    m_title->setText(title(m_inputs.sony));
    m_segments->setAccessibleName(title(m_inputs.sony));

    // The ids of the current buttons, in the order they were added, are compared with the wanted
    // list. The wanted list keeps the given order and drops repeats, so [landscape, portrait,
    // landscape] gives [landscape, portrait].
    QList<int> offered;
    for (QAbstractButton* button : m_group->buttons())
        offered.append(m_group->id(button));
    QList<int> wanted;
    for (KavroRecordingOrientation orientation : std::as_const(m_inputs.supported))
        if (!wanted.contains(static_cast<int>(orientation)))
            wanted.append(static_cast<int>(orientation));
    // Only a different list or order replaces the buttons, so unchanged inputs keep the same
    // button objects and their focus.
    if (offered != wanted) {
        for (QAbstractButton* button : m_group->buttons()) {
            m_group->removeButton(button);
            // Later: this may run inside that button's own click.
            button->hide();
            button->deleteLater();
        }
        for (int id : std::as_const(wanted)) {
            const auto orientation = static_cast<KavroRecordingOrientation>(id);
            auto* button = new QPushButton(segmentTitle(orientation));
            button->setCheckable(true);
            button->setObjectName(QStringLiteral("orientation.") + rawValue(orientation));
            m_group->addButton(button, id);
            m_segments->layout()->addWidget(button);
            // The lambda captures the orientation, not the button, so it still reports the right
            // value after later rebuilds have reordered the row.
            connect(button, &QAbstractButton::clicked, this, [this, orientation] {
                // The shown choice stays the given one until the caller
                // gives another.
                rebuild();
                if (m_action)
                    m_action(orientation);
            });
        }
    }
    // Not exclusive while set, so that no segment is checked when the given
    // orientation is not offered.
    m_group->setExclusive(false);
    for (QAbstractButton* button : m_group->buttons())
        button->setChecked(m_group->id(button) == static_cast<int>(m_inputs.orientation));
    m_group->setExclusive(true);
    // With no orientation offered, the row is hidden and the unsupported note takes its place.
    m_segments->setVisible(!wanted.isEmpty());
    m_segments->setEnabled(m_inputs.enabled);
    m_unsupported->setVisible(wanted.isEmpty());
    m_sonyNote->setVisible(m_inputs.sony);
}

} // namespace kavro
