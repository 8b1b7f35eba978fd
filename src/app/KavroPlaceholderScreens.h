#pragma once

// Screens of subsystems that are not built yet. Each takes the arguments its
// real screen will take, so that replacing one touches one line where it is
// built, and shows only its name.

#include "style/KavroPage.h"
#include "app/KavroShellServices.h"
#include "model/KavroCollectedOriginal.h"
#include "model/KavroOriginalCollectionProgress.h"
#include "recording/KavroRecordingActionState.h"

#include <QtCore/QUuid>

#include <functional>
#include <optional>

namespace kavro {

class ProjectStore;

class KavroPlaceholderPage : public KavroPage {
    Q_OBJECT
public:
    KavroPlaceholderPage(QString screenName, QString navigationTitle, QWidget* parent = nullptr);
    QString navigationTitle() const override { return m_navigationTitle; }
    const QString& screenName() const { return m_screenName; }

private:
    QString m_screenName;
    QString m_navigationTitle;
};

class KavroCaptureView : public KavroPlaceholderPage {
    Q_OBJECT
public:
    using RecordedAction = std::function<void(const KavroCollectedOriginal&)>;
    KavroCaptureView(QUuid projectID, QString script, double maximumPreviewHeight, bool showsImportOption,
                     RecordedAction onRecorded, KavroShellServices services, ProjectStore& projects,
                     QWidget* parent = nullptr);

    // The tallest preview the screen may show; its page updates it as the window is resized.
    double maximumPreviewHeight() const { return m_maximumPreviewHeight; }
    void setMaximumPreviewHeight(double height) { m_maximumPreviewHeight = height; }

private:
    double m_maximumPreviewHeight;
};

} // namespace kavro
