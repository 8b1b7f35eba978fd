#pragma once

#include <QtCore/QString>
#include <QtWidgets/QAbstractButton>

#include <optional>

class QLabel;

namespace kavro {

// One teleprompter choice of the setup screen: a flat button drawn as a glass
// card holding a device symbol, the title over the subtitle, and the selection
// mark at the trailing edge. It is checkable for assistive technology, but its
// checked state is only ever set from outside (the coordinator's selection):
// a click or Space/Return emits `clicked` and changes nothing by itself.
// Disabled it is dimmed and does not respond.
class KavroPrompterChoiceCard : public QAbstractButton {
    Q_OBJECT
public:
    // `identity` absent: this device.
    KavroPrompterChoiceCard(std::optional<QString> identity, const QString& title, const QString& subtitle,
                            QWidget* parent = nullptr);

    const std::optional<QString>& identity() const { return m_identity; }
    QString title() const;
    QString subtitle() const;
    void setTitles(const QString& title, const QString& subtitle);
    // The symbol of the mark: "checkmark.circle.fill" when checked, else "circle".
    QString markSymbol() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void changeEvent(QEvent* event) override;
    void nextCheckState() override;

private:
    void updateLook();

    std::optional<QString> m_identity;
    QWidget* m_card;
    QLabel* m_icon;
    QLabel* m_title;
    QLabel* m_subtitle;
    QLabel* m_mark;
};

} // namespace kavro
