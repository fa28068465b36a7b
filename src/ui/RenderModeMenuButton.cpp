#include "ui/RenderModeMenuButton.h"

#include <QAction>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include "ui/MainWindowView.h"

namespace kavro {

namespace {

constexpr int horizontalMargin = 12;
constexpr int spacing = 7;
constexpr int labelHeight = 38;
constexpr int chevronSize = 11;

}  // namespace

RenderModeMenuButton::RenderModeMenuButton(QWidget* parent, std::function<void(VideoRenderMode)> select)
    : QWidget(parent), select_(std::move(select)), menu_(new QMenu(this)) {
    setAttribute(Qt::WA_TranslucentBackground);
    setCursor(Qt::ArrowCursor);
    menu_->setObjectName("KavroRenderModeMenu");
    menu_->setToolTipsVisible(true);
    for (const auto& [section, modes] : renderModeMenuSections()) {
        menu_->addSection(QString::fromStdString(section));
        for (const VideoRenderMode mode : modes) {
            QAction* action =
                menu_->addAction(QString::fromUtf8(menuTitle(mode).data(), int(menuTitle(mode).size())));
            action->setObjectName(QString::fromStdString(rawString(mode)));
            action->setData(QString::fromStdString(rawString(mode)));
            action->setToolTip(QString::fromUtf8(detail(mode).data(), int(detail(mode).size())));
            action->setCheckable(true);
            connect(action, &QAction::triggered, this, [this, mode] {
                if (select_) select_(mode);
            });
        }
    }
    setCurrentMode(mode_);
}

QFont RenderModeMenuButton::labelFont() const {
    QFont font = this->font();
    font.setPixelSize(14);
    font.setWeight(QFont::DemiBold);
    return font;
}

QString RenderModeMenuButton::labelText() const {
    const auto label = shortLabel(mode_);
    return QString::fromUtf8("渲染：") + QString::fromUtf8(label.data(), int(label.size()));
}

void RenderModeMenuButton::setCurrentMode(VideoRenderMode mode) {
    mode_ = mode;
    const QString current = QString::fromStdString(rawString(mode));
    for (QAction* action : menu_->actions()) {
        if (action->isSeparator()) continue;
        action->setChecked(action->data().toString() == current);
    }
    setToolTip(QString::fromUtf8(detail(mode).data(), int(detail(mode).size())));
    updateGeometry();
    resize(sizeHint());
    update();
}

QSize RenderModeMenuButton::sizeHint() const {
    const QFontMetrics metrics(labelFont());
    return {
        horizontalMargin + metrics.horizontalAdvance(labelText()) + spacing + chevronSize + horizontalMargin,
        labelHeight};
}

void RenderModeMenuButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath path;
    path.addRoundedRect(box, 9, 9);
    painter.fillPath(path, QColor(0, 0, 0, int(0.76 * 255 + 0.5)));
    painter.setPen(QPen(QColor(255, 255, 255, int(0.58 * 255 + 0.5)), 1));
    painter.drawPath(path);

    painter.setFont(labelFont());
    painter.setPen(Qt::white);
    const QFontMetrics metrics(labelFont());
    const QString text = labelText();
    const QRect textRect(horizontalMargin, 0, metrics.horizontalAdvance(text), labelHeight);
    painter.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, text);

    // The chevron, drawn as two bold strokes.
    const double left = textRect.right() + spacing;
    const double middle = labelHeight / 2.0;
    QPen pen(Qt::white, 2);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    painter.setPen(pen);
    QPainterPath chevron;
    chevron.moveTo(left + 1, middle - 2.5);
    chevron.lineTo(left + chevronSize / 2.0, middle + 2.5);
    chevron.lineTo(left + chevronSize - 1, middle - 2.5);
    painter.drawPath(chevron);
}

void RenderModeMenuButton::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    menu_->popup(mapToGlobal(QPoint(0, labelHeight)));
}

}  // namespace kavro
