#include "ui/BottomConnectView.h"

#include <QGuiApplication>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <cmath>

namespace kavro {

namespace {

QColor toColor(const RGBComponents& components) {
    return QColor::fromRgbF(static_cast<float>(components.red), static_cast<float>(components.green),
                            static_cast<float>(components.blue));
}

QRectF toRect(const Rect& rect) {
    return {rect.x, rect.y, rect.width, rect.height};
}

QPainterPath roundedPath(const QRectF& rect, double radius) {
    QPainterPath path;
    const double r = std::min(radius, std::min(rect.width(), rect.height()) / 2);
    path.addRoundedRect(rect, r, r);
    return path;
}

}  // namespace

BottomConnectView::BottomConnectView(QWidget* parent, std::function<void()> pressHandler)
    : QWidget(parent), pressHandler_(std::move(pressHandler)) {
    setMouseTracking(true);
    setAttribute(Qt::WA_TranslucentBackground);
}

double BottomConnectView::scale() const {
    const QScreen* screen = QGuiApplication::primaryScreen();
    return connectBarScale(screen ? screen->geometry().height() : 0);
}

void BottomConnectView::setContainerSize(QSize size) {
    containerSize_ = size;
    const ConnectBarLayout layout = connectBarLayout({double(size.width()), double(size.height())}, scale());
    setGeometry(toRect(layout.bar).toAlignedRect());
    update();
}

ConnectBarLayout BottomConnectView::localLayout() const {
    ConnectBarLayout layout =
        connectBarLayout({double(containerSize_.width()), double(containerSize_.height())}, scale());
    const QPoint origin = pos();
    layout.bar.x -= origin.x();
    layout.bar.y -= origin.y();
    layout.button.x -= origin.x();
    layout.button.y -= origin.y();
    return layout;
}

void BottomConnectView::setPresentation(MainButtonPresentation presentation) {
    if (presentation == presentation_) return;
    presentation_ = presentation;
    update();
}

QPoint BottomConnectView::buttonCenter() const {
    return toRect(localLayout().button).center().toPoint();
}

bool BottomConnectView::isOnButton(QPointF point) const {
    const ConnectBarLayout layout = localLayout();
    return roundedPath(toRect(layout.button), layout.buttonCornerRadius).contains(point);
}

void BottomConnectView::setHovering(bool hovering) {
    if (hovering == hovering_) return;
    hovering_ = hovering;
    if (hovering) {
        setCursor(Qt::PointingHandCursor);
    } else {
        unsetCursor();
    }
    update();
}

void BottomConnectView::mouseMoveEvent(QMouseEvent* event) {
    const bool inside = isOnButton(event->position());
    if (gestureActive_) {
        // Outside the button the press stops looking pressed; the release still counts.
        pressed_ = inside;
        setHovering(inside);
        update();
        return;
    }
    setHovering(inside);
}

void BottomConnectView::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !isOnButton(event->position())) {
        event->ignore();
        return;
    }
    gestureActive_ = true;
    pressed_ = true;
    update();
}

void BottomConnectView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !gestureActive_) {
        event->ignore();
        return;
    }
    gestureActive_ = false;
    pressed_ = false;
    setHovering(isOnButton(event->position()));
    update();
    if (pressHandler_) pressHandler_();
}

void BottomConnectView::leaveEvent(QEvent*) {
    pressed_ = false;
    setHovering(false);
    update();
}

void BottomConnectView::paintEvent(QPaintEvent*) {
    const ConnectBarLayout layout = localLayout();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setClipPath(roundedPath(toRect(layout.bar), layout.barCornerRadius));

    const QRectF plate = toRect(layout.bar).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(QPen(toColor(UIPalette::barPlateStroke), 1));
    painter.setBrush(toColor(UIPalette::barPlateFill));
    painter.drawPath(roundedPath(plate, layout.plateCornerRadius));

    const QRectF button = toRect(layout.button);
    if (pressed_) {
        // Pressed: the whole button shrinks a little about its centre.
        const QPointF centre = button.center();
        painter.translate(centre);
        painter.scale(0.997, 0.997);
        painter.translate(-centre);
    }

    const QRectF ring =
        button.adjusted(-layout.ringInset, -layout.ringInset, layout.ringInset, layout.ringInset)
            .adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(QPen(toColor(UIPalette::buttonRingStroke), 1));
    painter.setBrush(toColor(UIPalette::buttonRingFill));
    painter.drawPath(roundedPath(ring, layout.ringCornerRadius));

    const MainButtonState state = presentation_.state;
    const ButtonGradient colours = buttonGradient(state, hovering_, pressed_);
    QLinearGradient gradient(button.topLeft(), button.bottomLeft());
    gradient.setColorAt(0, toColor(colours.top));
    gradient.setColorAt(1, toColor(colours.bottom));
    painter.setPen(QPen(toColor(hovering_ ? UIPalette::buttonHoverStroke : strokeComponents(state)), 1));
    painter.setBrush(gradient);
    painter.drawPath(roundedPath(button.adjusted(0.5, 0.5, -0.5, -0.5), layout.buttonCornerRadius));

    const QString text = QString::fromStdString(title(state, presentation_.useChinese));
    QFont font = this->font();
    font.setWeight(QFont::DemiBold);
    font.setPixelSize(std::max(1, int(std::lround(layout.titleSize))));
    QRectF textArea = button.adjusted(layout.titleMargin, 0, -layout.titleMargin, 0);
    // Too long for one line: shrink down to 0.7 of the size, then elide.
    for (double factor = 1.0; factor >= 0.7; factor -= 0.05) {
        font.setPixelSize(std::max(1, int(std::lround(layout.titleSize * factor))));
        if (QFontMetricsF(font).horizontalAdvance(text) <= textArea.width()) break;
    }
    if (pressed_) textArea.translate(1, 1);
    painter.setFont(font);
    painter.setPen(toColor(UIPalette::buttonTitle));
    const QString shown = QFontMetricsF(font).elidedText(text, Qt::ElideRight, textArea.width());
    painter.drawText(textArea, Qt::AlignCenter | Qt::TextSingleLine, shown);
}

}  // namespace kavro
