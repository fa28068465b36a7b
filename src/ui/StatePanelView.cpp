#include "ui/StatePanelView.h"

#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QWindow>
#include <cmath>

#include "session/AppEnvironment.h"
#include "ui/AppModel.h"
#include "ui/QtCoordinatedWindow.h"
#include "video_receive/VideoFramePresenter.h"

namespace kavro {

namespace {

// A burst of changes draws once; the next drawing waits for the screen's next refresh.
constexpr int minimumRedrawIntervalMs = 16;
constexpr double cardCornerRadius = 14;
constexpr double clipCornerRadius = 11;

QColor colour(const RGBComponents& components) {
    return QColor::fromRgbF(float(components.red), float(components.green), float(components.blue));
}

QFont panelFont(const QFont& base, int pixelSize, QFont::Weight weight) {
    QFont font = base;
    font.setPixelSize(pixelSize);
    font.setWeight(weight);
    return font;
}

QString text(const std::string& value) {
    return QString::fromStdString(value);
}

}  // namespace

StatePanelView::StatePanelView(std::shared_ptr<AppModel> model, std::shared_ptr<AppEnvironment> environment,
                               bool desktopPointerReachable, QWidget* parent)
    : QWidget(parent),
      model_(std::move(model)),
      environment_(std::move(environment)),
      desktopPointerReachable_(desktopPointerReachable) {
    setObjectName("KavroStatePanel");
    // The panel is read-only: every click goes to the view under it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_TranslucentBackground);
    redrawTimer_ = new QTimer(this);
    redrawTimer_->setSingleShot(true);
    connect(redrawTimer_, &QTimer::timeout, this, [this] { update(); });

    const auto changed = [this](const auto&) { scheduleRedraw(); };
    subscriptions_.push_back(environment_->runtimeStore()->snapshotChanged().subscribe(changed));
    subscriptions_.push_back(model_->videoRenderMode.subscribe(changed));
    subscriptions_.push_back(environment_->usbServerStatus.subscribe(changed));
    subscriptions_.push_back(environment_->sessionServerStatus.subscribe(changed));
    subscriptions_.push_back(model_->showStateView.subscribe([this](const bool& shown) {
        if (parentWidget()) setVisible(shown);
    }));
}

StatePanelView::~StatePanelView() {
    subscriptions_.clear();
}

void StatePanelView::setVisible(bool visible) {
    QWidget::setVisible(visible && model_->showStateView.get());
}

void StatePanelView::scheduleRedraw() {
    if (!isVisible() || redrawTimer_->isActive()) return;
    const qint64 since = sinceLastPaint_.isValid() ? sinceLastPaint_.elapsed() : minimumRedrawIntervalMs;
    redrawTimer_->start(int(std::max<qint64>(0, minimumRedrawIntervalMs - since)));
}

StatePanelInputs StatePanelView::currentInputs() const {
    StatePanelInputs inputs;
    inputs.snapshot = environment_->runtimeStore()->snapshot();
    inputs.sessionServer = environment_->sessionServerStatus.get();
    inputs.usbServer = environment_->usbServerStatus.get();
    inputs.renderMode = model_->videoRenderMode.get();
    inputs.desktopPointerReachable = desktopPointerReachable_;
    if (const auto& presenter = environment_->presenter()) {
        inputs.viewport = presenter->viewportSnapshot();
    } else {
        inputs.viewport = VideoViewportSnapshot::reset(inputs.renderMode);
    }
    if (const QScreen* screen = this->screen()) {
        inputs.localResolution = localDisplayResolutionText(describeScreen(*screen));
    }
    return inputs;
}

double StatePanelView::elementHeight(const StatePanelElement& element) {
    switch (element.kind) {
        case StatePanelElement::Kind::gap:
            return statePanelGapHeight;
        case StatePanelElement::Kind::divider:
            return statePanelDividerHeight;
        case StatePanelElement::Kind::title:
        case StatePanelElement::Kind::section:
        case StatePanelElement::Kind::row:
            break;
    }
    return statePanelRowHeight;
}

QRectF StatePanelView::cardFor(const std::vector<StatePanelElement>& elements) const {
    const double width = statePanelCardWidth(this->width());
    double content = 2 * statePanelVerticalMargin;
    for (const auto& element : elements) content += elementHeight(element);
    const double height = std::min(content, statePanelMaximumHeight(this->height()));
    return {this->width() - statePanelOuterMargin - width, statePanelOuterMargin, width, height};
}

QRect StatePanelView::cardRect() const {
    return cardFor(statePanelElements(currentInputs())).toAlignedRect();
}

void StatePanelView::paintEvent(QPaintEvent*) {
    sinceLastPaint_.start();
    ++paintCount_;
    drawnElements_ = statePanelElements(currentInputs());
    const QRectF card = cardFor(drawnElements_);
    if (card.width() <= 0 || card.height() <= 0) return;

    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath clip;
    clip.addRoundedRect(card, clipCornerRadius, clipCornerRadius);
    painter.setClipPath(clip);
    QPainterPath background;
    const QRectF outline = card.adjusted(0.5, 0.5, -0.5, -0.5);
    background.addRoundedRect(outline, cardCornerRadius, cardCornerRadius);
    painter.fillPath(background, colour(UIPalette::panelBackground));
    painter.setPen(QPen(colour(UIPalette::panelBorder), 1));
    painter.drawPath(background);
    painter.setRenderHint(QPainter::Antialiasing, false);

    const QFont titleFont = panelFont(font(), 11, QFont::DemiBold);
    const QFont sectionFont = panelFont(font(), 10, QFont::DemiBold);
    const QFont labelFont = panelFont(font(), 9, QFont::Normal);
    const QFont valueFont = panelFont(font(), 9, QFont::DemiBold);
    const double left = card.left() + statePanelHorizontalMargin;
    const double inner = card.width() - 2 * statePanelHorizontalMargin;
    double y = card.top() + statePanelVerticalMargin;
    for (const auto& element : drawnElements_) {
        const double height = elementHeight(element);
        const QRectF line(left, y, inner, height);
        switch (element.kind) {
            case StatePanelElement::Kind::title:
            case StatePanelElement::Kind::section: {
                const bool title = element.kind == StatePanelElement::Kind::title;
                painter.setFont(title ? titleFont : sectionFont);
                painter.setPen(colour(title ? UIPalette::panelTitle : UIPalette::panelSection));
                painter.drawText(line, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                                 text(element.value));
                break;
            }
            case StatePanelElement::Kind::divider:
                painter.fillRect(QRectF(left, y + 1, inner, 1), colour(UIPalette::panelDivider));
                break;
            case StatePanelElement::Kind::row: {
                const QRectF label(left, y, statePanelLabelWidth, height);
                painter.setFont(labelFont);
                painter.setPen(colour(UIPalette::panelLabel));
                painter.drawText(label, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                                 QFontMetricsF(labelFont).elidedText(text(element.label), Qt::ElideRight,
                                                                     statePanelLabelWidth));
                const QRectF value(left + statePanelLabelWidth, y, inner - statePanelLabelWidth, height);
                painter.setFont(valueFont);
                painter.setPen(colour(toneColour(element.tone)));
                painter.drawText(
                    value, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                    QFontMetricsF(valueFont).elidedText(text(element.value), Qt::ElideRight, value.width()));
                break;
            }
            case StatePanelElement::Kind::gap:
                break;
        }
        y += height;
    }
}

}  // namespace kavro
