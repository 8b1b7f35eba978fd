#pragma once

#include "app/KavroHomeModel.h"
#include "app/KavroPage.h"
#include "app/KavroShellServices.h"

#include <QtCore/QPointer>
#include <QtWidgets/QDialog>
#include <QtWidgets/QMessageBox>

class QVBoxLayout;

namespace kavro {

// The first tab of a Control device: the account's projects, starting a new
// project from a saved script, opening and deleting projects.
class KavroHomeView : public KavroPage {
    Q_OBJECT
public:
    KavroHomeView(ProjectStore& projects, KavroShellServices services, KavroHomeModel::OpenAction open,
                  QWidget* parent = nullptr);

    QString navigationTitle() const override { return QStringLiteral("Projects"); }
    KavroHomeModel& model() { return m_model; }

    // The open script picker and deletion confirmation, when shown.
    QDialog* scriptPicker() const { return m_picker; }
    QMessageBox* deletionConfirmation() const { return m_confirmation; }

private:
    void rebuild();
    QWidget* projectCard(const KavroProject& project);
    void syncDialogs();

    KavroHomeModel m_model;
    KavroShellServices m_services;
    QVBoxLayout* m_column = nullptr;
    QWidget* m_columnWidget = nullptr;
    QPointer<QDialog> m_picker;
    QPointer<QMessageBox> m_confirmation;
};

} // namespace kavro
