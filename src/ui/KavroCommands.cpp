#include "ui/KavroCommands.h"

#include <QAction>
#include <QMenu>
#include <QMenuBar>

#include "session/AppEnvironment.h"
#include "ui/AppModel.h"
#include "ui/WindowCoordinator.h"

namespace kavro {

bool connectCommandEnabled(const RuntimeSnapshot& snapshot) {
    return snapshot.discoveryInventory.selectedPeer() && isSettled(snapshot.session);
}

bool disconnectCommandEnabled(const RuntimeSnapshot& snapshot) {
    return !isSettled(snapshot.session) && snapshot.session != SessionState::disconnecting;
}

KavroCommands::KavroCommands(QMenuBar* menuBar, std::shared_ptr<AppModel> model,
                             std::shared_ptr<AppEnvironment> environment,
                             std::shared_ptr<WindowCoordinator> coordinator)
    : QObject(menuBar),
      model_(std::move(model)),
      environment_(std::move(environment)),
      coordinator_(std::move(coordinator)) {
    QMenu* menu = menuBar->addMenu("Kavro");
    menu->setObjectName("KavroCommandsMenu");
    // X11 has no application menu: the About item heads the application's own menu.
    about_ = menu->addAction("关于 Kavro");
    menu->addSeparator();
    showMainWindow_ = menu->addAction("显示主窗口");
    menu->addSeparator();
    connect_ = menu->addAction("连接");
    disconnect_ = menu->addAction("断开");
    menu->addSeparator();
    fullScreen_ = menu->addAction("全屏");
    // Control+Alt+F11 alone would switch to virtual terminal 11.
    fullScreen_->setShortcut(QKeySequence(Qt::CTRL | Qt::ALT | Qt::SHIFT | Qt::Key_F11));
    stateView_ = menu->addAction("显示/隐藏状态视图");
    stateView_->setShortcut(QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_0));
    menu->addSeparator();
    diagnostics_ = menu->addAction("写入诊断快照");
    for (QAction* action : {fullScreen_, stateView_}) action->setShortcutContext(Qt::ApplicationShortcut);

    QObject::connect(about_, &QAction::triggered, this, [this] { showMainWindow(); });
    QObject::connect(showMainWindow_, &QAction::triggered, this, [this] { showMainWindow(); });
    QObject::connect(connect_, &QAction::triggered, this,
                     [this] { environment_->commands().connectSelectedPeer(); });
    QObject::connect(disconnect_, &QAction::triggered, this,
                     [this] { environment_->commands().disconnect("local user"); });
    QObject::connect(fullScreen_, &QAction::triggered, this, [this] {
        if (auto window = coordinator_->application().findMainWindow()) window->toggleFullScreen();
    });
    QObject::connect(stateView_, &QAction::triggered, this, [this] { model_->toggleStateView(); });
    QObject::connect(diagnostics_, &QAction::triggered, this,
                     [this] { environment_->commands().dumpDiagnostics("app menu"); });

    storeSubscription_ = environment_->runtimeStore()->snapshotChanged().subscribe(
        [this](const RuntimeSnapshot&) { updateEnabledStates(); });
    updateEnabledStates();
}

void KavroCommands::updateEnabledStates() {
    const RuntimeSnapshot& snapshot = environment_->runtimeStore()->snapshot();
    connect_->setEnabled(connectCommandEnabled(snapshot));
    disconnect_->setEnabled(disconnectCommandEnabled(snapshot));
}

void KavroCommands::showMainWindow() {
    coordinator_->presentMainWindowOnRequest();
}

}  // namespace kavro
