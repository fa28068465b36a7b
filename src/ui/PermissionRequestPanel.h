// The permission card of the main window: in its top-left corner, above every
// other layer, while screen capture, input control or the USB link service is
// missing (the composition root's permission report). It explains, lists one
// line with a request button for each missing permission and ends with a
// re-check link; every text follows the model's language at once, and the
// card goes away by itself once nothing is missing. Outside the card clicks
// pass through. The main window view gives it the content's whole size and
// the connect bar's area, which the card never covers: where the whole card
// does not fit above the bar it drops its explanations (each line's own one
// becomes the line's tool tip). While this machine controls a peer the card is
// about nothing the session needs: it shrinks to its heading, and clicks and
// drops go through it to the picture. UI thread only.
#pragma once

#include <QWidget>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "base/Observable.h"
#include "model/EnumTraits.h"
#include "session/PermissionOnboarding.h"
#include "session/PermissionReport.h"

class QLabel;
class QPushButton;

namespace kavro {

class AppEnvironment;
class AppModel;

enum class PermissionLine { screenRecording, accessibility, privilegedService };

struct PermissionPanelContent {
    struct Line {
        PermissionLine permission;
        std::string title;
        std::string description;
        std::string button;
        bool operator==(const Line&) const = default;
    };
    std::string heading;
    std::string explanation;
    // One line for each permission that is not granted, in the order above.
    std::vector<Line> lines;
    std::string recheck;
    bool operator==(const PermissionPanelContent&) const = default;
};

// The service line also says what became of the last request for the service.
PermissionPanelContent permissionPanelContent(const PermissionReport& report, bool chinese,
                                              const PrivilegedServiceRequest& serviceRequest = {});

class PermissionRequestPanel : public QWidget {
  public:
    PermissionRequestPanel(std::shared_ptr<AppModel> model, std::shared_ptr<AppEnvironment> environment,
                           QWidget* parent = nullptr);
    ~PermissionRequestPanel() override;

    // How the card shows.
    enum class Form {
        whole,    // every text
        compact,  // heading, each line's title and button, the re-check link
        heading,  // only the heading, taking no clicks (this machine controls a peer)
    };

    // Shown only while a core permission is missing.
    void setVisible(bool visible) override;
    // Where the card may go: never over `reserved` (the connect bar's area in this widget's
    // coordinates; empty when the bar is not shown); only its heading, passing the mouse and
    // drops through, while this machine controls a peer.
    void setPlacement(const QRect& reserved, bool controllingPeer);
    Form form() const { return form_; }
    // The card in this widget's coordinates.
    QRect cardRect() const;
    QWidget* card() const { return card_; }
    QPushButton* requestButton(PermissionLine line) const;
    QPushButton* recheckButton() const { return recheck_; }
    // The texts as shown now, heading first, each line's title, description and button, the link last.
    std::vector<std::string> shownTexts() const;

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    struct LineWidgets {
        QWidget* row = nullptr;
        QLabel* title = nullptr;
        QLabel* description = nullptr;
        QPushButton* button = nullptr;
        bool present = false;
        // The line's whole description; what the card shows of it depends on its form.
        QString descriptionText;
    };

    void refresh();
    void placeCard();
    void showForm(Form form);
    int cardHeight(int width) const;

    std::shared_ptr<AppModel> model_;
    std::shared_ptr<AppEnvironment> environment_;
    QWidget* card_ = nullptr;
    QLabel* heading_ = nullptr;
    QLabel* explanation_ = nullptr;
    std::array<LineWidgets, enumCaseCount<PermissionLine>> lines_;
    QPushButton* recheck_ = nullptr;
    QRect reserved_;
    bool controllingPeer_ = false;
    Form form_ = Form::whole;
    std::vector<Subscription> subscriptions_;
};

}  // namespace kavro
