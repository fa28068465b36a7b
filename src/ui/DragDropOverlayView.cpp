#include "ui/DragDropOverlayView.h"

#include <QPainter>
#include <QPainterPath>

#include "transfer/dragdrop/DragDropSessionController.h"

namespace kavro {

namespace {

constexpr int fadeMilliseconds = 180;

QFont labelFont() {
    QFont font;
    font.setPixelSize(14);
    font.setWeight(QFont::DemiBold);
    return font;
}

}  // namespace

DragDropOverlayView::DragDropOverlayView(std::shared_ptr<DragDropSessionController> controller,
                                         QWidget* parent)
    : QWidget(parent), controller_(std::move(controller)) {
    setObjectName("KavroDragDropOverlay");
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    fade_.setDuration(fadeMilliseconds);
    QObject::connect(&fade_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        opacity_ = value.toDouble();
        update();
    });
    if (!controller_) return;
    setText(controller_->overlayText.get());
    subscription_ =
        controller_->overlayText.subscribe([this](const std::optional<std::string>& text) { setText(text); });
}

void DragDropOverlayView::setText(const std::optional<std::string>& text) {
    if (text == text_) return;
    const bool wasShown = text_.has_value();
    text_ = text;
    if (text_) drawnText_ = QString::fromStdString(*text_);
    if (wasShown != text_.has_value()) {
        fade_.stop();
        fade_.setStartValue(opacity_);
        fade_.setEndValue(text_ ? 1.0 : 0.0);
        fade_.start();
    }
    update();
}

QRect DragDropOverlayView::labelRect() const {
    if (drawnText_.isEmpty() || opacity_ <= 0) return {};
    const QFontMetrics metrics(labelFont());
    const int maxTextWidth = std::max(1, width() - 2 * horizontalPadding - 2 * 24);
    const QRect textBox = metrics.boundingRect(QRect(0, 0, maxTextWidth, 100000),
                                               Qt::TextWordWrap | Qt::AlignHCenter, drawnText_);
    const int boxWidth = textBox.width() + 2 * horizontalPadding;
    const int boxHeight = textBox.height() + 2 * verticalPadding;
    return QRect((width() - boxWidth) / 2, height() - bottomPadding - boxHeight, boxWidth, boxHeight);
}

void DragDropOverlayView::paintEvent(QPaintEvent*) {
    const QRect box = labelRect();
    if (box.isEmpty()) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(opacity_);
    QPainterPath path;
    path.addRoundedRect(QRectF(box).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
    painter.fillPath(path, QColor(0, 0, 0, int(0.78 * 255)));
    QPen pen(QColor(255, 255, 255, int(0.35 * 255)), 1, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
    pen.setMiterLimit(10);
    painter.setPen(pen);
    painter.drawPath(path);
    painter.setFont(labelFont());
    painter.setPen(Qt::white);
    painter.drawText(box.adjusted(horizontalPadding, verticalPadding, -horizontalPadding, -verticalPadding),
                     Qt::TextWordWrap | Qt::AlignHCenter | Qt::AlignVCenter, drawnText_);
}

}  // namespace kavro
