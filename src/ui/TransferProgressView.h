// The transfer progress panel in the lower right corner of the main window:
// the transfer's state as a title, what is being transferred, a progress bar,
// the percentage with the byte counts, and a cancel button while the
// transfer can still be stopped. Everything it shows comes from the runtime
// snapshot's transfer; it shows while the settings model asks for it or while
// this machine is the controller and a transfer is not idle. It covers the
// whole content but takes the mouse only over the panel. UI thread only.
#pragma once

#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/Observable.h"
#include "model/RuntimeSnapshot.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace kavro {

class AppModel;
class RuntimeStore;

struct TransferPanelPresentation {
    std::string title;
    std::string name;
    bool indeterminate = false;
    double fraction = 0;  // 0...1
    std::string detail;
    bool showsCancel = false;
    bool operator==(const TransferPanelPresentation&) const = default;
};

// Sizes in the file-size style: "Zero KB", "1 byte", "532 bytes", "4 KB", "1.5 MB", "1.07 GB".
std::string byteCountText(uint64_t bytes);
TransferPanelPresentation transferPanelPresentation(const TransferSnapshot& transfer);

class TransferProgressView : public QWidget {
  public:
    static constexpr int panelWidth = 390;
    static constexpr int panelHeight = 160;
    static constexpr int margin = 18;

    TransferProgressView(std::shared_ptr<RuntimeStore> runtimeStore, std::shared_ptr<AppModel> model,
                         std::function<void()> cancelHandler, QWidget* parent = nullptr);

    void refresh();
    QWidget* panel() const { return panel_; }
    const TransferPanelPresentation& presentation() const { return presentation_; }

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    void layOut();

    std::shared_ptr<RuntimeStore> runtimeStore_;
    std::shared_ptr<AppModel> model_;
    std::function<void()> cancelHandler_;
    QWidget* panel_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* name_ = nullptr;
    QProgressBar* bar_ = nullptr;
    QLabel* detail_ = nullptr;
    QPushButton* cancelButton_ = nullptr;
    TransferPanelPresentation presentation_;
    std::vector<Subscription> subscriptions_;
};

}  // namespace kavro
