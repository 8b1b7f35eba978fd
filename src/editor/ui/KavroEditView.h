#pragma once

#include "style/KavroAlert.h"
#include "style/KavroCanvasBackground.h"
#include "style/KavroPage.h"

#include <QtCore/QPointer>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

class QDialog;

class QHBoxLayout;
class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace kavro {

class KavroAnalysisFailureBlock;
class KavroAutoEditSettingsPanel;
class KavroEditModel;
class KavroFolderPicker;
class KavroEditPreviewCard;
class KavroReviewSection;
class KavroEditExportBar;

// The editor screen of one project, "Edit & export": the frame over its model
// (the canvas background, the load while the screen is shown, the sheets and
// the "Editing" alert) and its content in one of two forms. Compact: the
// header, the preview card, then with sections "Pacing & rerun", the status
// and the review, without them the pacing settings in a scroll view. Wide: a
// left column (preview card, then with sections "Pacing & rerun" and the
// status) beside a right one (header, then the review or the pacing
// settings). Without sections the status stands in the pacing settings,
// right under "Run auto edit". With sections the save and export bar's place
// closes both forms. The form follows the window's size and whether the
// review has sections.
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
    KavroReviewSection* reviewSection() const { return m_review; }
    KavroAnalysisFailureBlock* analysisFailureBlock() const { return m_failure; }
    KavroEditPreviewCard* previewCard() const { return m_card; }
    QPushButton* pacingButton() const { return m_pacingButton; }
    // The progress of the running operation over the analysis-failure block.
    QWidget* statusBlock() const { return m_statusBlock; }
    QWidget* statusProgress() const { return m_statusProgress; }
    QLabel* statusText() const { return m_statusText; }
    KavroAutoEditSettingsPanel* settingsPanel() const { return m_settingsPanel; }
    // The scroll view holding the pacing settings (without sections).
    QScrollArea* settingsScroll() const { return m_settingsScroll; }
    // The wide form's left column.
    QScrollArea* leftColumn() const { return m_leftColumn; }
    // The fade over the left column's bottom, shown while more of it lies below.
    QWidget* leftColumnFade() const { return m_leftFade; }
    static constexpr int fadeHeight = 28;
    // Where the save and export bar goes: a left-aligned stack (spacing 4) at
    // the bottom, shown only while the review has sections.
    QWidget* barPlace() const { return m_barPlace; }
    // The save and export bar in that place.
    KavroEditExportBar* exportBar() const { return m_exportBar; }
    bool isWideForm() const { return m_form && m_form->first; }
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
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void sync();
    void syncHeader();
    bool hasSections() const;
    // Puts the content in the form for the page's size and the review, with
    // its measures (padding, spacing, video height, left column).
    void applyLayoutMeasures();
    void arrange(bool wide, bool sections);
    void syncStatus();
    void syncLeftFade();
    void syncAlert();
    void syncSheet(Sheet sheet, bool shown, QPointer<QDialog>& dialog);
    void sheetDismissed(Sheet sheet);
    void fillSettingsSheet(QDialog* sheet);
    void fillDestinationSheet(QDialog* sheet);
    void fillVideoSheet(QDialog* sheet);
    void syncVideoSheetTitle();

    std::unique_ptr<KavroEditModel> m_model;
    KavroCanvasBackground* m_content = nullptr;
    KavroAnalysisFailureBlock* m_failure = nullptr;
    KavroReviewSection* m_review = nullptr;
    QVBoxLayout* m_contentLayout = nullptr;
    QWidget* m_header = nullptr;
    KavroEditPreviewCard* m_card = nullptr;
    QPushButton* m_pacingButton = nullptr;
    QWidget* m_statusBlock = nullptr;
    QWidget* m_statusProgress = nullptr;
    QLabel* m_statusText = nullptr;
    KavroAutoEditSettingsPanel* m_settingsPanel = nullptr;
    QScrollArea* m_settingsScroll = nullptr;
    QVBoxLayout* m_settingsLayout = nullptr;
    QWidget* m_row = nullptr;
    QScrollArea* m_leftColumn = nullptr;
    QVBoxLayout* m_leftLayout = nullptr;
    QWidget* m_leftFade = nullptr;
    QWidget* m_rightColumn = nullptr;
    QVBoxLayout* m_rightLayout = nullptr;
    QWidget* m_barPlace = nullptr;
    KavroEditExportBar* m_exportBar = nullptr;
    std::optional<std::pair<bool, bool>> m_form; // wide, with sections
    QPointer<QLabel> m_videoSheetTitle;
    QLabel* m_headerTitle = nullptr;
    QLabel* m_headerSubtitle = nullptr;
    QPointer<KavroAlert> m_alert;
    QPointer<QDialog> m_settingsSheet;
    QPointer<QDialog> m_videoSheet;
    QPointer<QDialog> m_destinationSheet;
    std::function<std::unique_ptr<KavroFolderPicker>()> m_folderPicker;
};

} // namespace kavro
