#pragma once

// The portrait / landscape choice of the recording screens, with its title
// and notes. It keeps no choice of its own: the checked segment is always the
// orientation it was given, and a click only hands the chosen orientation to
// the action, so a refused change shows no change.

#include "model/KavroRecordingOrientation.h"

#include <QtCore/QList>
#include <QtWidgets/QWidget>

#include <functional>

class QAbstractButton;
class QButtonGroup;
class QLabel;

namespace kavro {

class KavroRecordingOrientationPicker final : public QWidget {
    Q_OBJECT
public:
    using Action = std::function<void(KavroRecordingOrientation)>;

    struct Inputs {
        KavroRecordingOrientation orientation = KavroRecordingOrientation::portrait;
        // A Sony camera: another title and the rotation note.
        bool sony = false;
        // The orientations offered, in this order; none: a note instead.
        QList<KavroRecordingOrientation> supported;
        bool enabled = true;
    };

    static QString title(bool sony);
    static QString segmentTitle(KavroRecordingOrientation orientation);

    KavroRecordingOrientationPicker(Inputs inputs, Action action, QWidget* parent = nullptr);

    void setInputs(Inputs inputs);
    const Inputs& inputs() const { return m_inputs; }
    void setAction(Action action) { m_action = std::move(action); }

    QLabel* titleLabel() const { return m_title; }
    // The segment of `orientation`, when offered.
    QAbstractButton* segment(KavroRecordingOrientation orientation) const;
    QLabel* unsupportedNote() const { return m_unsupported; }
    QLabel* sonyNote() const { return m_sonyNote; }

private:
    void rebuild();

    Inputs m_inputs;
    Action m_action;
    QLabel* m_title = nullptr;
    QWidget* m_segments = nullptr;
    QButtonGroup* m_group = nullptr;
    QLabel* m_unsupported = nullptr;
    QLabel* m_sonyNote = nullptr;
};

} // namespace kavro
