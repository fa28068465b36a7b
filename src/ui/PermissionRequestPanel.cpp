#include "ui/PermissionRequestPanel.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

#include "session/AppEnvironment.h"
#include "ui/AppModel.h"

namespace kavro {

namespace {

constexpr int cardWidth = 390;
constexpr int cardInset = 18;
// Between the card and the connect bar's plate.
constexpr int reservedGap = 10;
// The card's margins and spacing, and a line's margins, whole and compact.
constexpr int wholeMargin = 16;
constexpr int wholeSpacing = 12;
constexpr int wholeLineMargin = 10;
constexpr int compactMargin = 12;
constexpr int compactSpacing = 8;
constexpr int compactLineMargin = 6;
constexpr const char* secondaryStyle = "color: rgba(255, 255, 255, 150);";
constexpr const char* requestButtonStyle =
    "QPushButton { background: #0A84FF; color: white; border: none; border-radius: 5px;"
    " padding: 3px 9px; }"
    "QPushButton:hover { background: #2B95FF; }"
    "QPushButton:pressed { background: #0066D6; }";
constexpr const char* linkButtonStyle =
    "QPushButton { background: transparent; color: #4DA3FF; border: none; padding: 0; text-align: left; }"
    "QPushButton:hover { color: #7BBBFF; }";

QString text(const std::string& value) {
    return QString::fromStdString(value);
}

QFont sizedFont(const QFont& base, int pixelSize, QFont::Weight weight) {
    QFont font = base;
    font.setPixelSize(pixelSize);
    font.setWeight(weight);
    return font;
}

// A rounded rectangle behind its children.
class RoundedBackground : public QWidget {
  public:
    RoundedBackground(QWidget* parent, double radius, QColor fill, QColor stroke = Qt::transparent)
        : QWidget(parent), radius_(radius), fill_(fill), stroke_(stroke) {}

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius_, radius_);
        painter.fillPath(path, fill_);
        if (stroke_.alpha() > 0) {
            painter.setPen(QPen(stroke_, 1));
            painter.drawPath(path);
        }
    }

  private:
    double radius_;
    QColor fill_;
    QColor stroke_;
};

// The heading's yellow shield with a lock on it.
QPixmap shieldImage(int size) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const double s = size;
    QPainterPath shield;
    shield.moveTo(s * 0.5, s * 0.04);
    shield.lineTo(s * 0.9, s * 0.2);
    shield.cubicTo(s * 0.9, s * 0.62, s * 0.72, s * 0.84, s * 0.5, s * 0.96);
    shield.cubicTo(s * 0.28, s * 0.84, s * 0.1, s * 0.62, s * 0.1, s * 0.2);
    shield.closeSubpath();
    painter.fillPath(shield, QColor(255, 214, 10));
    QPen pen(Qt::black, s * 0.08);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawArc(QRectF(s * 0.36, s * 0.26, s * 0.28, s * 0.3), 0, 180 * 16);
    painter.fillRect(QRectF(s * 0.32, s * 0.42, s * 0.36, s * 0.28), Qt::black);
    return pixmap;
}

}  // namespace

PermissionPanelContent permissionPanelContent(const PermissionReport& report, bool chinese,
                                              const PrivilegedServiceRequest& serviceRequest) {
    using Status = PermissionReport::Status;
    const auto t = [chinese](const char* zh, const char* en) { return std::string(chinese ? zh : en); };
    PermissionPanelContent content;
    content.heading = t("需要完成权限设置", "Permissions Required");
    content.explanation = t("Kavro 会持续检查权限。缺少权限时，相应的申请按钮会一直显示。",
                            "Kavro continuously checks permissions. A request button remains visible while "
                            "access is missing.");
    using Prompt = platform::GrantPrompt;
    // Where the desktop's own dialog grants them, the line says when it asks.
    const auto asked = [&](Prompt prompt, const char* zhNone, const char* enNone, const char* zhDialog,
                           const char* enDialog) {
        if (prompt == Prompt::none) return t(zhNone, enNone);
        const bool every = prompt == Prompt::everySession;
        return t(zhDialog, enDialog) + t(every ? "，每次启动 Kavro 都会询问）" : "，只询问一次）",
                                         every ? ", asked each time Kavro starts)" : ", asked once)");
    };
    if (report.screenRecording != Status::granted) {
        content.lines.push_back(
            {PermissionLine::screenRecording, t("视频权限", "Screen Recording"),
             asked(
                 report.screenRecordingPrompt,
                 "用于向另一台电脑发送本机桌面画面和系统音频（需要能连接 X 显示）",
                 "Sends this computer's desktop and system audio to the other computer (needs the X display)",
                 "用于向另一台电脑发送本机桌面画面和系统音频（在桌面的屏幕共享对话框中允许",
                 "Sends this computer's desktop and system audio to the other computer (allowed in the "
                 "desktop's screen sharing dialog"),
             t("申请视频权限", "Request")});
    }
    if (report.accessibility != Status::granted) {
        content.lines.push_back(
            {PermissionLine::accessibility, t("输入控制", "Input Control"),
             asked(report.accessibilityPrompt,
                   "用于接收并执行远端鼠标和键盘控制（需要 X 服务器的 XTEST 和 XInputExtension 扩展）",
                   "Allows remote keyboard and mouse control (needs the X server's XTEST and XInputExtension "
                   "extensions)",
                   "用于接收并执行远端鼠标和键盘控制（在桌面的屏幕共享对话框中打开“允许远程交互”",
                   "Allows remote keyboard and mouse control (\"Allow remote interaction\" in the desktop's "
                   "screen sharing dialog"),
             t("申请输入控制权限", "Request")});
    }
    if (report.privilegedService != Status::granted) {
        std::string description = t("用于登录前运行和无密码刷新 USB/RNDIS 设备",
                                    "Enables pre-login operation and privileged USB/RNDIS refresh");
        // Installing it asks for an administrator: the line says how that went.
        using Failure = platform::AdministratorFailure;
        if (serviceRequest.asking) {
            description += t("\n正在请求管理员授权…", "\nAsking for an administrator…");
        } else if (const auto& failure = serviceRequest.failure) {
            switch (failure->administrator) {
                case Failure::notAsked:
                case Failure::dismissed:
                case Failure::refused:
                case Failure::timedOut:
                    description += t("\n等待你的批准：点“检查并启用服务”时，Kavro 会请求管理员授权。",
                                     "\nWaiting for your approval: Kavro asks for an administrator when you "
                                     "press Check Service.");
                    break;
                case Failure::toolMissing:
                case Failure::noAgent:
                    description += "\n" + administratorFailureExplanation(*failure, chinese);
                    break;
                case Failure::none:
                    description += t("\n服务注册失败：", "\nRegistration failed: ") + failure->error;
                    break;
            }
        }
        content.lines.push_back({PermissionLine::privilegedService, t("后台服务", "Background Service"),
                                 description, t("检查并启用服务", "Check Service")});
    }
    content.recheck = t("重新检查", "Check Again");
    return content;
}

PermissionRequestPanel::PermissionRequestPanel(std::shared_ptr<AppModel> model,
                                               std::shared_ptr<AppEnvironment> environment, QWidget* parent)
    : QWidget(parent), model_(std::move(model)), environment_(std::move(environment)) {
    setObjectName("KavroPermissionPanel");
    setAttribute(Qt::WA_TranslucentBackground);

    card_ = new RoundedBackground(this, 14, QColor(0, 0, 0, int(0.9 * 255 + 0.5)),
                                  QColor(255, 255, 255, int(0.25 * 255 + 0.5)));
    card_->setObjectName("KavroPermissionCard");
    card_->setFixedWidth(cardWidth);
    auto* stack = new QVBoxLayout(card_);
    stack->setContentsMargins(wholeMargin, wholeMargin, wholeMargin, wholeMargin);
    stack->setSpacing(wholeSpacing);

    auto* headingRow = new QHBoxLayout();
    headingRow->setSpacing(8);
    auto* shield = new QLabel(card_);
    shield->setPixmap(shieldImage(18));
    headingRow->addWidget(shield);
    heading_ = new QLabel(card_);
    heading_->setFont(sizedFont(font(), 16, QFont::DemiBold));
    heading_->setStyleSheet("color: white;");
    headingRow->addWidget(heading_, 1);
    stack->addLayout(headingRow);

    explanation_ = new QLabel(card_);
    explanation_->setWordWrap(true);
    explanation_->setFont(sizedFont(font(), 12, QFont::Normal));
    explanation_->setStyleSheet(secondaryStyle);
    stack->addWidget(explanation_);

    const auto requests = enumTable<PermissionLine, void (DesktopCommands::*)()>(
        {&DesktopCommands::requestScreenRecordingPermission, &DesktopCommands::requestAccessibilityPermission,
         &DesktopCommands::requestServiceRepair});
    const auto names =
        enumTable<PermissionLine, const char*>({"ScreenRecording", "Accessibility", "PrivilegedService"});
    for (size_t i = 0; i < lines_.size(); ++i) {
        LineWidgets& line = lines_[i];
        line.row = new RoundedBackground(card_, 10, QColor(255, 255, 255, int(0.08 * 255 + 0.5)));
        auto* rowLayout = new QHBoxLayout(line.row);
        rowLayout->setContentsMargins(wholeLineMargin, wholeLineMargin, wholeLineMargin, wholeLineMargin);
        rowLayout->setSpacing(12);
        auto* texts = new QVBoxLayout();
        texts->setSpacing(3);
        line.title = new QLabel(line.row);
        line.title->setFont(sizedFont(font(), 13, QFont::DemiBold));
        line.title->setStyleSheet("color: white;");
        line.description = new QLabel(line.row);
        line.description->setWordWrap(true);
        line.description->setFont(sizedFont(font(), 11, QFont::Normal));
        line.description->setStyleSheet(secondaryStyle);
        texts->addWidget(line.title);
        texts->addWidget(line.description);
        rowLayout->addLayout(texts, 1);
        rowLayout->addSpacing(8);
        line.button = new QPushButton(line.row);
        line.button->setObjectName(QString("KavroPermissionRequest") + names[i]);
        line.button->setFont(sizedFont(font(), 11, QFont::Medium));
        line.button->setStyleSheet(requestButtonStyle);
        line.button->setCursor(Qt::PointingHandCursor);
        rowLayout->addWidget(line.button, 0, Qt::AlignVCenter);
        connect(line.button, &QPushButton::clicked, this,
                [this, request = requests[i]] { (environment_->commands().*request)(); });
        stack->addWidget(line.row);
    }

    recheck_ = new QPushButton(card_);
    recheck_->setObjectName("KavroPermissionRecheck");
    recheck_->setFont(sizedFont(font(), 12, QFont::Medium));
    recheck_->setStyleSheet(linkButtonStyle);
    recheck_->setCursor(Qt::PointingHandCursor);
    connect(recheck_, &QPushButton::clicked, this,
            [this] { environment_->commands().refreshPermissionReport("user pressed recheck"); });
    stack->addWidget(recheck_, 0, Qt::AlignLeft);

    const auto changed = [this](const auto&) { refresh(); };
    subscriptions_.push_back(model_->useChinese.subscribe(changed));
    subscriptions_.push_back(environment_->permissionReport.subscribe(changed));
    subscriptions_.push_back(environment_->privilegedServiceRequest.subscribe(changed));
    refresh();
}

PermissionRequestPanel::~PermissionRequestPanel() {
    subscriptions_.clear();
}

void PermissionRequestPanel::setVisible(bool visible) {
    QWidget::setVisible(visible && environment_->permissionReport.get().hasMissingCorePermission());
}

QPushButton* PermissionRequestPanel::requestButton(PermissionLine line) const {
    return lines_[static_cast<size_t>(line)].button;
}

void PermissionRequestPanel::refresh() {
    const PermissionPanelContent content =
        permissionPanelContent(environment_->permissionReport.get(), model_->useChinese.get(),
                               environment_->privilegedServiceRequest.get());
    heading_->setText(text(content.heading));
    explanation_->setText(text(content.explanation));
    for (auto& line : lines_) line.present = false;
    for (const auto& shown : content.lines) {
        LineWidgets& line = lines_[static_cast<size_t>(shown.permission)];
        line.title->setText(text(shown.title));
        line.descriptionText = text(shown.description);
        line.button->setText(text(shown.button));
        line.present = true;
    }
    recheck_->setText(text(content.recheck));
    placeCard();
    // Once installed the card shows and hides with the report; before that it has no window to show in.
    if (parentWidget()) setVisible(true);
}

void PermissionRequestPanel::setPlacement(const QRect& reserved, bool controllingPeer) {
    if (reserved == reserved_ && controllingPeer == controllingPeer_) return;
    reserved_ = reserved;
    controllingPeer_ = controllingPeer;
    placeCard();
}

void PermissionRequestPanel::showForm(Form form) {
    form_ = form;
    const bool whole = form == Form::whole;
    const int margin = whole ? wholeMargin : compactMargin;
    const int lineMargin = whole ? wholeLineMargin : compactLineMargin;
    card_->layout()->setContentsMargins(margin, margin, margin, margin);
    card_->layout()->setSpacing(whole ? wholeSpacing : compactSpacing);
    explanation_->setVisible(whole);
    for (auto& line : lines_) {
        line.row->setVisible(line.present && form != Form::heading);
        line.row->layout()->setContentsMargins(lineMargin, lineMargin, lineMargin, lineMargin);
        // Past a line's first paragraph it says how its last request went, which the compact card keeps.
        const QString& full = line.descriptionText;
        const qsizetype status = full.indexOf(QLatin1Char('\n'));
        const QString shown = whole ? full : status >= 0 ? full.mid(status + 1) : QString();
        line.description->setText(shown);
        line.description->setVisible(!shown.isEmpty());
        line.row->setToolTip(whole ? QString() : full);
    }
    recheck_->setVisible(form != Form::heading);
    // A heading over the peer's picture is only something to read.
    setAttribute(Qt::WA_TransparentForMouseEvents, form == Form::heading);
}

int PermissionRequestPanel::cardHeight(int width) const {
    card_->layout()->invalidate();
    card_->layout()->activate();
    const int height = card_->hasHeightForWidth() ? card_->heightForWidth(width) : card_->sizeHint().height();
    return std::max(height, card_->layout()->minimumSize().height());
}

void PermissionRequestPanel::placeCard() {
    // Before the panel has a size of its own, the card is measured as in a window of any size.
    int width = this->width() > 0 ? std::min(cardWidth, this->width() - 2 * cardInset) : cardWidth;
    const bool besideBar =
        reserved_.isEmpty() || reserved_.left() >= cardInset + width || reserved_.right() < cardInset;
    const int bottom = !besideBar     ? reserved_.top() - reservedGap
                       : height() > 0 ? height() - cardInset
                                      : QWIDGETSIZE_MAX;
    const int available = bottom - cardInset;
    Form form = controllingPeer_ ? Form::heading : Form::whole;
    showForm(form);
    // The heading alone covers no more of the peer's picture than its text needs.
    if (form == Form::heading)
        width = std::min(width, card_->layout()->itemAt(0)->sizeHint().width() + 2 * compactMargin);
    int height = cardHeight(width);
    if (form == Form::whole && height > available) {
        showForm(Form::compact);
        height = cardHeight(width);
    }
    // Only a window far below its minimum size leaves less room than the compact card needs; its bottom
    // is then cut rather than laid over the bar.
    if (form_ != Form::heading && available > 0) height = std::min(height, available);
    card_->setFixedWidth(std::max(width, 0));
    card_->setGeometry(cardInset, cardInset, std::max(width, 0), height);
    // Only the card takes the mouse; a click anywhere else reaches the view under it.
    setMask(QRegion(card_->geometry()));
}

void PermissionRequestPanel::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeCard();
}

QRect PermissionRequestPanel::cardRect() const {
    return card_->geometry();
}

std::vector<std::string> PermissionRequestPanel::shownTexts() const {
    std::vector<std::string> texts;
    const auto add = [&texts](const QWidget* widget, const QString& text) {
        if (!widget->isHidden()) texts.push_back(text.toStdString());
    };
    add(heading_, heading_->text());
    add(explanation_, explanation_->text());
    for (const auto& line : lines_) {
        if (line.row->isHidden()) continue;
        add(line.title, line.title->text());
        add(line.description, line.description->text());
        add(line.button, line.button->text());
    }
    add(recheck_, recheck_->text());
    return texts;
}

}  // namespace kavro
