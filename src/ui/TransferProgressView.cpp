#include "ui/TransferProgressView.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QVBoxLayout>
#include <cmath>

#include "runtime/RuntimeStore.h"
#include "ui/AppModel.h"
#include "ui/MainWindowView.h"
#include "ui/StatePanel.h"

namespace kavro {

namespace {

QString qt(const std::string& text) {
    return QString::fromStdString(text);
}

// A line as wide as the label allows, over at most two lines, cut in the middle.
QString twoLinesElidedInMiddle(const QString& text, const QFontMetrics& metrics, int width) {
    if (metrics.horizontalAdvance(text) <= width) return text;
    int split = 0;
    while (split < text.size() && metrics.horizontalAdvance(text.left(split + 1)) <= width) ++split;
    const QString first = text.left(split);
    const QString rest = metrics.elidedText(text.mid(split), Qt::ElideMiddle, width);
    return first + "\n" + rest;
}

}  // namespace

std::string byteCountText(uint64_t bytes) {
    if (bytes == 0) return "Zero KB";
    if (bytes == 1) return "1 byte";
    if (bytes < 1000) return std::to_string(bytes) + " bytes";
    return scaledByteCountText(bytes, 6);
}

TransferPanelPresentation transferPanelPresentation(const TransferSnapshot& transfer) {
    TransferPanelPresentation p;
    const double fraction = transfer.totalBytes > 0
                                ? std::min(1.0, static_cast<double>(transfer.completedBytes) /
                                                    static_cast<double>(transfer.totalBytes))
                                : 0.0;
    const long percent = std::lround(fraction * 100);
    p.name = transfer.displayName;
    p.fraction = fraction;
    const std::string counts = std::to_string(percent) + "%   " + byteCountText(transfer.completedBytes) +
                               " / " + byteCountText(transfer.totalBytes);
    switch (transfer.state) {
        case TransferState::idle:
            p.title = "文件传输";
            p.detail = counts;
            break;
        case TransferState::preparing:
            p.title = "准备文件传输";
            p.indeterminate = transfer.totalBytes == 0;
            p.detail = p.indeterminate ? "正在准备文件列表…" : counts;
            p.showsCancel = true;
            break;
        case TransferState::transferring:
            p.title = "文件发送中";
            p.detail = counts;
            p.showsCancel = true;
            break;
        case TransferState::completed:
            p.title = "文件传输完成";
            p.fraction = 1;
            p.detail = "100%   " + byteCountText(transfer.totalBytes);
            break;
        case TransferState::cancelled:
            p.title = "文件传输已取消";
            p.detail = "已取消";
            break;
        case TransferState::error:
            p.title = "文件传输失败";
            p.detail = "传输失败";
            break;
    }
    return p;
}

TransferProgressView::TransferProgressView(std::shared_ptr<RuntimeStore> runtimeStore,
                                           std::shared_ptr<AppModel> model,
                                           std::function<void()> cancelHandler, QWidget* parent)
    : QWidget(parent),
      runtimeStore_(std::move(runtimeStore)),
      model_(std::move(model)),
      cancelHandler_(std::move(cancelHandler)) {
    setObjectName("KavroTransferProgressView");
    panel_ = new QWidget(this);
    panel_->setObjectName("KavroTransferPanel");
    panel_->setAutoFillBackground(true);
    QPalette palette = panel_->palette();
    palette.setColor(QPalette::Window, QColor(28, 32, 38));
    palette.setColor(QPalette::WindowText, QColor(215, 225, 235));
    panel_->setPalette(palette);

    auto* rows = new QVBoxLayout(panel_);
    rows->setContentsMargins(margin, margin, margin, margin);
    rows->setSpacing(8);
    title_ = new QLabel(panel_);
    QFont titleFont = title_->font();
    titleFont.setPixelSize(13);
    titleFont.setWeight(QFont::DemiBold);
    title_->setFont(titleFont);
    title_->setStyleSheet("color: rgb(235, 240, 245);");
    name_ = new QLabel(panel_);
    QFont textFont = name_->font();
    textFont.setPixelSize(12);
    name_->setFont(textFont);
    name_->setStyleSheet("color: rgb(215, 225, 235);");
    bar_ = new QProgressBar(panel_);
    bar_->setTextVisible(false);
    bar_->setFixedHeight(8);
    detail_ = new QLabel(panel_);
    detail_->setFont(textFont);
    detail_->setStyleSheet("color: rgb(215, 225, 235);");
    cancelButton_ = new QPushButton(QString::fromUtf8("取消"), panel_);
    cancelButton_->setObjectName("KavroTransferCancelButton");
    QFont buttonFont = cancelButton_->font();
    buttonFont.setPixelSize(11);
    cancelButton_->setFont(buttonFont);
    QObject::connect(cancelButton_, &QPushButton::clicked, this, [this] {
        if (cancelHandler_) cancelHandler_();
    });
    auto* bottom = new QHBoxLayout();
    bottom->addWidget(detail_);
    bottom->addStretch(1);
    bottom->addWidget(cancelButton_);
    rows->addWidget(title_);
    rows->addWidget(name_);
    rows->addWidget(bar_);
    rows->addLayout(bottom);
    rows->addStretch(1);

    const auto changed = [this](const auto&) { refresh(); };
    subscriptions_.push_back(runtimeStore_->snapshotChanged().subscribe(changed));
    if (model_) subscriptions_.push_back(model_->showTransferProgress.subscribe(changed));
    refresh();
}

void TransferProgressView::refresh() {
    const RuntimeSnapshot& snapshot = runtimeStore_->snapshot();
    const bool visible =
        (model_ && model_->showTransferProgress.get()) || shouldShowTransferProgress(snapshot);
    const TransferPanelPresentation next = transferPanelPresentation(snapshot.transfer);
    if (next != presentation_ || title_->text().isEmpty()) {
        presentation_ = next;
        title_->setText(qt(next.title));
        const int width = panelWidth - 2 * margin;
        name_->setText(twoLinesElidedInMiddle(qt(next.name), name_->fontMetrics(), width));
        if (next.indeterminate) {
            bar_->setRange(0, 0);
        } else {
            bar_->setRange(0, 1000);
            // Cancelled and failed transfers keep the bar where it was.
            if (snapshot.transfer.state != TransferState::cancelled &&
                snapshot.transfer.state != TransferState::error) {
                bar_->setValue(static_cast<int>(std::lround(next.fraction * 1000)));
            }
        }
        detail_->setText(qt(next.detail));
        cancelButton_->setVisible(next.showsCancel);
    }
    setVisible(visible);
}

void TransferProgressView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    layOut();
}

void TransferProgressView::layOut() {
    const QRect area = rect();
    const QRect panel(area.width() - margin - panelWidth, area.height() - margin - panelHeight, panelWidth,
                      panelHeight);
    panel_->setGeometry(panel);
    // Outside the panel the mouse reaches the views beneath.
    setMask(QRegion(panel));
}

}  // namespace kavro
