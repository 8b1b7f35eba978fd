#pragma once

#include "style/KavroAlert.h"
#include "style/KavroCanvasBackground.h"
#include "style/KavroPage.h"

#include <QtCore/QPointer>

#include <functional>
#include <memory>

class QDialog;

class QLabel;
class QVBoxLayout;

namespace kavro {

class KavroAnalysisFailureBlock;
class KavroEditModel;
class KavroFolderPicker;
class KavroReviewSection;

// The editor screen of one project, "Edit & export": the frame over its model
// (the canvas background, the load while the screen is shown, the sheets and
// the "Editing" alert). The content layout and the sheets' contents are
// filled in by the parts of the editor that own them.
class KavroEditView : public KavroPage {
    Q_OBJECT
public:
    enum class Sheet { autoEditSettings, videoPreview, destination };

    explicit KavroEditView(std::unique_ptr<KavroEditModel> model, QWidget* parent = nullptr);
    ~KavroEditView() override;

    QString navigationTitle() const override;

    KavroEditModel& model() const { return *m_model; }
    // The area the editor layout is laid out in, over the canvas background.
    QWidget* content() const { return m_content; }
    // Placed in the content area until the editor layout takes them over.
    KavroReviewSection* reviewSection() const { return m_review; }
    KavroAnalysisFailureBlock* analysisFailureBlock() const { return m_failure; }
    // The header: "Review your video" / "Auto edit your video" over the project's title.
    QLabel* headerTitle() const { return m_headerTitle; }
    QLabel* headerSubtitle() const { return m_headerSubtitle; }
    // The alert shown while the model holds an error; null otherwise.
    KavroAlert* alert() const { return m_alert; }
    // The sheet shown for `sheet`, null while it is not shown.
    QDialog* sheet(Sheet sheet) const;
    // The folder chooser of destination sheets opened from now on; the file
    // dialog one when empty (tests script their own).
    void setFolderPickerFactory(std::function<std::unique_ptr<KavroFolderPicker>()> factory)
    {
        m_folderPicker = std::move(factory);
    }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void sync();
    void syncHeader();
    // Padding and spacing of the content for the page's size.
    void applyLayoutMeasures();
    void syncAlert();
    void syncSheet(Sheet sheet, bool shown, QPointer<QDialog>& dialog);
    void sheetDismissed(Sheet sheet);
    void fillSettingsSheet(QDialog* sheet);
    void fillDestinationSheet(QDialog* sheet);

    std::unique_ptr<KavroEditModel> m_model;
    KavroCanvasBackground* m_content = nullptr;
    KavroAnalysisFailureBlock* m_failure = nullptr;
    KavroReviewSection* m_review = nullptr;
    QVBoxLayout* m_contentLayout = nullptr;
    QLabel* m_headerTitle = nullptr;
    QLabel* m_headerSubtitle = nullptr;
    QPointer<KavroAlert> m_alert;
    QPointer<QDialog> m_settingsSheet;
    QPointer<QDialog> m_videoSheet;
    QPointer<QDialog> m_destinationSheet;
    std::function<std::unique_ptr<KavroFolderPicker>()> m_folderPicker;
};

} // namespace kavro
