#pragma once

#include <QtWidgets/QWidget>

namespace kavro {

// The control pad's window: a small tool window titled "Teleprompter
// controls" that stays above other windows, never takes the keyboard and
// never activates the application, so it can be used while another program
// has focus. Closing it only hides it.
class KavroPrompterPadPanel : public QWidget {
    Q_OBJECT
public:
    static constexpr QSize kSize{ 350, 260 };

    explicit KavroPrompterPadPanel(QWidget* parent = nullptr);

    // Replaces the content (the panel takes ownership; the previous content is deleted).
    void setContent(QWidget* content);
    QWidget* content() const { return m_content; }

signals:
    // The user closed the panel.
    void closed();
    // The panel was moved or resized.
    void geometryChanged();

protected:
    void closeEvent(QCloseEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    QWidget* m_content = nullptr;
};

} // namespace kavro
