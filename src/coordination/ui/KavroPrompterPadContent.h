#pragma once

#include <QtCore/QUuid>
#include <QtWidgets/QWidget>

class QLabel;

namespace kavro {

class KavroLinkCoordinator;

// What the control pad shows for one project: its title and help, whether
// the teleprompter scrolls, is paused or is not there yet, the progress in
// percent, which device shows the script and whether it can be scrolled, and
// the coordinator's last error. It follows the coordinator and its
// teleprompter model; it takes no input.
class KavroPrompterPadContent : public QWidget {
    Q_OBJECT
public:
    KavroPrompterPadContent(QUuid projectID, KavroLinkCoordinator& link, QWidget* parent = nullptr);

    QString statusText() const;
    QString progressText() const;
    QString deviceText() const;

    QLabel* statusLabel() const { return m_status; }
    QLabel* progressLabel() const { return m_progress; }
    QLabel* deviceLabel() const { return m_device; }
    QLabel* errorLabel() const { return m_error; }

private:
    void refresh();

    QUuid m_projectID;
    KavroLinkCoordinator& m_link;
    QLabel* m_status;
    QLabel* m_progress;
    QLabel* m_device;
    QLabel* m_error;
};

} // namespace kavro
