#pragma once

#include "app/KavroHomeModel.h"
#include "style/KavroPage.h"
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
    ~KavroHomeView() override;

    QString navigationTitle() const override { return QStringLiteral("Projects"); }
    KavroHomeModel& model() { return m_model; }

    // The open script picker and deletion confirmation, when shown.
    QDialog* scriptPicker() const { return m_picker; }
    QMessageBox* deletionConfirmation() const { return m_confirmation; }

    // The card of a project, or null.
    QWidget* projectCard(const QUuid& projectID) const;

private:
    struct ProjectCard;
    void refresh();
    ProjectCard* makeCard(const QUuid& projectID);
    void updateCard(ProjectCard& card, const KavroProject& project);
    void syncDialogs();

    KavroHomeModel m_model;
    KavroShellServices m_services;
    QVBoxLayout* m_column = nullptr;
    QWidget* m_columnWidget = nullptr;
    QWidget* m_emptyState = nullptr;
    QWidget* m_heading = nullptr;
    QWidget* m_cardList = nullptr;
    QVBoxLayout* m_cards = nullptr;
    // Cards are kept and updated in place, so that an open menu survives the
    // store's progress updates; only cards of added or removed projects come and go.
    QHash<QUuid, ProjectCard*> m_cardsByID;
    QPointer<QDialog> m_picker;
    QPointer<QMessageBox> m_confirmation;
};

} // namespace kavro
