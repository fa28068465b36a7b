// The state panel's lines, values and tones and its card size; the permission
// card's lines in both languages.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ui/PermissionRequestPanel.h"
#include "ui/StatePanel.h"

namespace kavro::test {
namespace {

using testing::ElementsAre;

using Tone = StatePanelTone;

// "LABEL=value (tone)" for each value line; other elements as "[kind value]".
std::vector<std::string> describe(const std::vector<StatePanelElement>& elements) {
    static const char* tones[] = {"good", "warning", "error", "muted", "neutral", "dark"};
    std::vector<std::string> out;
    for (const auto& e : elements) {
        switch (e.kind) {
            case StatePanelElement::Kind::row:
                out.push_back(e.label + "=" + e.value + " (" + tones[static_cast<int>(e.tone)] + ")");
                break;
            case StatePanelElement::Kind::title:
                out.push_back("[title " + e.value + "]");
                break;
            case StatePanelElement::Kind::section:
                out.push_back("[section " + e.value + "]");
                break;
            case StatePanelElement::Kind::gap:
                out.push_back("[gap]");
                break;
            case StatePanelElement::Kind::divider:
                out.push_back("[divider]");
                break;
        }
    }
    return out;
}

std::string rowOf(const StatePanelInputs& inputs, const std::string& label) {
    for (const auto& line : describe(statePanelElements(inputs))) {
        if (line.rfind(label + "=", 0) == 0) return line;
    }
    return "(none)";
}

TEST(StatePanelTest, CardSizeForTheContainer) {
    const std::vector<std::pair<double, double>> widths = {{300, 284},  {356, 340},  {357, 340},  {1020, 340},
                                                           {1200, 400}, {1380, 460}, {2000, 460}, {10, 0}};
    for (const auto& [container, card] : widths)
        EXPECT_DOUBLE_EQ(statePanelCardWidth(container), card) << container;
    EXPECT_DOUBLE_EQ(statePanelMaximumHeight(10), 0);
    EXPECT_DOUBLE_EQ(statePanelMaximumHeight(600), 584);
}

TEST(StatePanelTest, TheInitialSnapshotLineByLine) {
    StatePanelInputs inputs;
    inputs.localResolution = "2560x1440";
    EXPECT_THAT(
        describe(statePanelElements(inputs)),
        ElementsAre("[title 状态视图]", "[gap]", "[section 硬件]", "STATUS=USB RNDIS NOT FOUND (warning)",
                    "SERVER=OFFLINE Session Server offline (error)",
                    "USB ROOT=OFFLINE Server offline (error)", "IP/MASK=- (muted)", "HID=HID=0 (warning)",
                    "PERM=UNKNOWN (warning)", "[divider]", "STATE=未连接 (dark)", "ROLE=NONE (dark)",
                    "PEER=- (dark)", "[divider]", "NET=CTL:断开 V:断开 I:断开 A:断开 C:断开 (neutral)",
                    "[divider]", "[section 内部]", "HTTP=OFF  PORT:0  DL:0  LAST:0 (muted)",
                    "MOUSE=X:0 Y:0  L:U R:U M:U (good)", "DRAG=IDLE (muted)",
                    "SCREEN=OFF  DPI:100%  UI:65% (muted)", "PATH=- (muted)", "[divider]",
                    "LOCAL RES=2560x1440 (neutral)", "对端视频分辨率=未连接 (muted)",
                    "RENDER=" + std::string(shortLabel(VideoRenderMode::stretchFill)) + " (neutral)",
                    "VIDEO=WAIT  R:0 D:0 P:0 (muted)", "PERF=RX:0 DEC:0 REN:0  0.0Mbps (neutral)",
                    "DIAG=BOOT U:0s R:0 (good)", "MSG=等待设备插入 (neutral)"));
}

TEST(StatePanelTest, AConnectedControllerSession) {
    StatePanelInputs inputs;
    RuntimeSnapshot& s = inputs.snapshot;
    s.device = DeviceState::ready;
    s.session = SessionState::connectedController;
    s.role = SessionRole::controller;
    s.peer = {"id-1", "studio-pc", "10.0.0.2", "20260901.3"};
    s.network = {"enx00e04c680001",
                 "USB",
                 "10.0.0.1",
                 "255.255.255.0",
                 ChannelState::connected,
                 ChannelState::connected,
                 ChannelState::connecting,
                 ChannelState::error,
                 ChannelState::disconnected};
    s.hid = HIDState::active;
    s.permission = PermissionState::granted;
    s.video = VideoState::receiving;
    s.input = InputState::tcp;
    s.virtualScreen = VirtualScreenState::left;
    s.videoMetrics.streamWidth = 1920;
    s.videoMetrics.streamHeight = 1080;
    s.videoMetrics.receivedFrames = 120;
    s.videoMetrics.decodedFrames = 119;
    s.videoMetrics.presentedFrames = 118;
    s.videoMetrics.receiveFPS = 59.6;
    s.videoMetrics.decodeFPS = 59.4;
    s.videoMetrics.renderFPS = 60.0;
    s.videoMetrics.receiveMbps = 12.34;
    s.diagnostics.health = "WARN";
    s.diagnostics.activeWarningCount = 2;
    s.diagnostics.uptimeSeconds = 95;
    s.message = "已连接";
    inputs.usbServer.running = true;
    inputs.usbServer.version = "20260825.5";
    inputs.usbServer.pid = 812;
    inputs.usbServer.usbPresent = true;
    inputs.sessionServer.running = true;
    inputs.sessionServer.version = "20260825.5";
    inputs.sessionServer.pid = 900;
    inputs.sessionServer.mode = "user";
    inputs.viewport.mode = VideoRenderMode::stretchNearest;
    inputs.viewport.sourceSize = {1920, 1080};
    inputs.viewport.drawableSize = {1280.7, 720};
    inputs.viewport.destinationRect = {0, 0, 1280, 720};
    inputs.viewport.visibleSourceRect = {10.9, 5.2, 1900.5, 1070};
    inputs.viewport.backingScaleFactor = 2;
    const std::vector<std::string> expected = {
        "STATUS=USB RNDIS READY (good)",
        "SERVER=RUN v20260825.5 PID:900 user IDLE/NONE peer=- (warning)",
        "USB ROOT=RUN v20260825.5 PID:812 ROOT RNDIS WAIT (warning)",
        "IP/MASK=enx00e04c680001  10.0.0.1 / 255.255.255.0 (muted)",
        "HID=HID ACTIVE (good)",
        "PERM=GRANTED (good)",
        "STATE=主控 (dark)",
        "ROLE=CONTROLLER (dark)",
        "PEER=studio-pc 10.0.0.2 (dark)",
        "NET=CTL:连接 V:连接 I:连接中 A:错误 C:断开 (neutral)",
        "SCREEN=VSCREEN:LEFT  INPUT:TCP (good)",
        "对端视频分辨率=1920×1080 (neutral)",
        "RENDER=" + std::string(shortLabel(VideoRenderMode::stretchNearest)) +
            " D:1280x720 C:10,5 1900x1070 B:2.00 (neutral)",
        "VIDEO=RECV 1920x1080  R:120 D:119 P:118 (good)",
        "PERF=RX:60 DEC:59 REN:60  12.3Mbps (neutral)",
        "DIAG=WARN W:2 U:95s (warning)",
        "MSG=已连接 (neutral)",
    };
    for (const auto& line : expected) {
        const std::string label = line.substr(0, line.find('='));
        EXPECT_EQ(rowOf(inputs, label), line);
    }
    // On a Wayland desktop the virtual screen cannot run, whatever side was chosen.
    inputs.desktopPointerReachable = false;
    EXPECT_EQ(rowOf(inputs, "SCREEN"), "SCREEN=OFF  NEEDS X11 SESSION (WAYLAND) (muted)");
}

TEST(StatePanelTest, ServiceTonesAndTheSendingSide) {
    struct ServerCase {
        bool running;
        std::string role, session;
        std::optional<std::string> address;
        Tone tone;
    };
    const std::vector<ServerCase> servers = {
        {false, "CONTROLLED", "CONNECTED_CONTROLLED", "10.0.0.1", Tone::error},
        {true, "controller", "CONNECTED_CONTROLLER", "10.0.0.1", Tone::neutral},
        {true, "CONTROLLED", "idle", std::nullopt, Tone::warning},
        {true, "controlled", "connected_controlled", std::nullopt, Tone::good},
    };
    for (const auto& c : servers) {
        StatePanelInputs inputs;
        inputs.sessionServer.running = c.running;
        inputs.sessionServer.role = c.role;
        inputs.sessionServer.session = c.session;
        inputs.sessionServer.localIPAddress = c.address;
        const auto elements = statePanelElements(inputs);
        EXPECT_EQ(elements[4].label, "SERVER");
        EXPECT_EQ(elements[4].tone, c.tone) << c.role << " " << c.session;
    }
    struct USBCase {
        bool running;
        uint32_t euid;
        bool usb, interface;
        Tone tone;
    };
    for (const auto& c : std::vector<USBCase>{{true, 0, true, true, Tone::good},
                                              {true, 0, true, false, Tone::warning},
                                              {true, 0, false, false, Tone::muted},
                                              {true, 501, true, true, Tone::error},
                                              {false, 0, true, true, Tone::error}}) {
        StatePanelInputs inputs;
        inputs.usbServer.running = c.running;
        inputs.usbServer.euid = c.euid;
        inputs.usbServer.usbPresent = c.usb;
        inputs.usbServer.interfacePresent = c.interface;
        EXPECT_EQ(statePanelElements(inputs)[5].tone, c.tone) << c.euid << c.usb << c.interface;
    }

    // The controlled side counts what it sends; the remote resolution stays "未连接" while streaming.
    StatePanelInputs inputs;
    RuntimeSnapshot& s = inputs.snapshot;
    s.role = SessionRole::controlled;
    s.video = VideoState::sending;
    s.videoMetrics = {};
    s.videoMetrics.streamWidth = 0;
    s.videoMetrics.streamHeight = 900;
    s.videoMetrics.capturedFrames = 7;
    s.videoMetrics.encodedFrames = 6;
    s.videoMetrics.sentFrames = 5;
    s.videoMetrics.captureFPS = 30.4;
    s.videoMetrics.transmitMbps = 8.06;
    EXPECT_EQ(rowOf(inputs, "VIDEO"), "VIDEO=SEND  C:7 E:6 S:5 (good)");
    EXPECT_EQ(rowOf(inputs, "PERF"), "PERF=CAP:30 ENC:0 TX:0  8.1Mbps (neutral)");
    EXPECT_EQ(rowOf(inputs, "对端视频分辨率"), "对端视频分辨率=未连接 (muted)");
    s.role = SessionRole::controller;
    s.videoMetrics.streamWidth = 1600;
    s.videoMetrics.streamHeight = 0;
    EXPECT_EQ(rowOf(inputs, "对端视频分辨率"), "对端视频分辨率=等待视频 (muted)");
    s.video = VideoState::error;
    EXPECT_EQ(rowOf(inputs, "VIDEO"), "VIDEO=ERR 1600x0  R:0 D:0 P:0 (error)");
}

TEST(StatePanelTest, TheLocalDragGroup) {
    // While a drag is active its group follows the DRAG line: the source when known and at most four paths.
    struct GroupCase {
        LocalDragPhase phase;
        uint64_t totalBytes;
        bool hasFolder;
        std::vector<std::string> paths;
        std::string source;
        std::vector<std::string> lines;  // from the DRAG line on
    };
    const std::vector<GroupCase> groups = {
        {LocalDragPhase::waitingAck,
         1'536'000,
         true,
         {"/a", "/b", "/c", "/d"},
         "Files",
         {"DRAG=LOCAL DRAG WAIT ACK CNT:5 SIZE:1.5 MB DIR:Y (warning)", "LSOURCE=Files (neutral)",
          "LFILE1=/a (neutral)", "LFILE2=/b (neutral)", "LFILE3=/c (neutral)", "LFILE4=/d (neutral)",
          "SCREEN=OFF  DPI:100%  UI:65% (muted)"}},
        {LocalDragPhase::captured,
         0,
         false,
         {"/a", "/b", "/c", "/d", "/e"},
         "",
         {"DRAG=LOCAL DRAG CAPTURED CNT:5 SIZE:- DIR:N (good)", "LFILE1=/a (neutral)", "LFILE2=/b (neutral)",
          "LFILE3=/c (neutral)", "LFILE4=/d (neutral)", "LFILE+=+1 more (neutral)"}},
    };
    for (const auto& c : groups) {
        StatePanelInputs inputs;
        LocalDragSnapshot& drag = inputs.snapshot.localDrag;
        drag.active = true;
        drag.phase = c.phase;
        drag.fileCount = 5;
        drag.totalBytes = c.totalBytes;
        drag.hasFolder = c.hasFolder;
        drag.paths = c.paths;
        drag.source = c.source;
        const auto lines = describe(statePanelElements(inputs));
        const auto at = std::find(lines.begin(), lines.end(), c.lines.front());
        ASSERT_NE(at, lines.end()) << c.lines.front();
        ASSERT_GE(lines.end() - at, static_cast<std::ptrdiff_t>(c.lines.size())) << c.lines.front();
        EXPECT_EQ(std::vector<std::string>(at, at + static_cast<std::ptrdiff_t>(c.lines.size())), c.lines);
    }

    // Once the drag ends the group goes and DRAG shows the transfer; the phase still sets the tone.
    struct EndedCase {
        LocalDragPhase phase;
        TransferState transfer;
        std::string drag;
    };
    for (const auto& c : std::vector<EndedCase>{
             {LocalDragPhase::idle, TransferState::error, "DRAG=ERROR (error)"},
             {LocalDragPhase::suppressed, TransferState::transferring, "DRAG=TRANSFERRING (error)"}}) {
        StatePanelInputs inputs;
        LocalDragSnapshot& drag = inputs.snapshot.localDrag;
        drag.active = false;
        drag.phase = c.phase;
        drag.fileCount = 5;
        drag.paths = {"/a", "/b", "/c", "/d", "/e"};
        inputs.snapshot.transfer.state = c.transfer;
        EXPECT_EQ(rowOf(inputs, "DRAG"), c.drag);
        EXPECT_EQ(rowOf(inputs, "LFILE1"), "(none)") << c.drag;
    }
}

TEST(StatePanelTest, ByteCountsAndReadableTones) {
    const std::vector<std::pair<uint64_t, std::string>> sizes = {
        {1, "1 KB"},
        {999, "1 KB"},
        {1'000, "1 KB"},
        {1'499, "1 KB"},
        {999'499, "999 KB"},
        {999'600, "1 MB"},
        {1'536'000, "1.5 MB"},
        {20'000'000, "20 MB"},
        {3'250'000'000, "3.25 GB"},
        {4'000'000'000'000, "4 TB"},
        {9'223'372'036'854'775'807u, "9223372.04 TB"}};
    for (const auto& [bytes, text] : sizes) EXPECT_EQ(fileByteCountText(bytes), text) << bytes;

    // Every tone stays readable on the panel's background (18, 22, 29).
    for (int tone = 0; tone <= 5; ++tone) {
        const RGBComponents c = toneColour(static_cast<Tone>(tone));
        const double lightness = 0.2126 * c.red + 0.7152 * c.green + 0.0722 * c.blue;
        EXPECT_GT(lightness, 0.5) << tone;
    }
}

TEST(PermissionPanelTest, OneLineForEachMissingPermissionInBothLanguages) {
    using Status = PermissionReport::Status;
    using Line = PermissionPanelContent::Line;
    struct Language {
        bool chinese;
        std::string heading, explanation, recheck;
        Line screenRecording, accessibility, privilegedService;
    };
    const Language english{
        false,
        "Permissions Required",
        "Kavro continuously checks permissions. A request button remains visible while access is missing.",
        "Check Again",
        {PermissionLine::screenRecording, "Screen Recording",
         "Sends this computer's desktop and system audio to the other computer (needs the X display)",
         "Request"},
        {PermissionLine::accessibility, "Input Control",
         "Allows remote keyboard and mouse control (needs the X server's XTEST and XInputExtension "
         "extensions)",
         "Request"},
        {PermissionLine::privilegedService, "Background Service",
         "Enables pre-login operation and privileged USB/RNDIS refresh", "Check Service"}};
    const Language chinese{
        true,
        "需要完成权限设置",
        "Kavro 会持续检查权限。缺少权限时，相应的申请按钮会一直显示。",
        "重新检查",
        {PermissionLine::screenRecording, "视频权限",
         "用于向另一台电脑发送本机桌面画面和系统音频（需要能连接 X 显示）", "申请视频权限"},
        {PermissionLine::accessibility, "输入控制",
         "用于接收并执行远端鼠标和键盘控制（需要 X 服务器的 XTEST 和 XInputExtension 扩展）",
         "申请输入控制权限"},
        {PermissionLine::privilegedService, "后台服务", "用于登录前运行和无密码刷新 USB/RNDIS 设备",
         "检查并启用服务"}};
    // On a Wayland desktop the portal's dialog grants both, and the lines say when it asks.
    const Line everySessionScreen{
        PermissionLine::screenRecording, "Screen Recording",
        "Sends this computer's desktop and system audio to the other computer (allowed in the "
        "desktop's screen sharing dialog, asked each time Kavro starts)",
        "Request"};
    const Line everySessionInput{
        PermissionLine::accessibility, "Input Control",
        "Allows remote keyboard and mouse control (\"Allow remote interaction\" in the "
        "desktop's screen sharing dialog, asked each time Kavro starts)",
        "Request"};
    const Line rememberedScreen{
        PermissionLine::screenRecording, "视频权限",
        "用于向另一台电脑发送本机桌面画面和系统音频（在桌面的屏幕共享对话框中允许，只询问一次）",
        "申请视频权限"};
    const Line rememberedInput{
        PermissionLine::accessibility, "输入控制",
        "用于接收并执行远端鼠标和键盘控制（在桌面的屏幕共享对话框中打开“允许远程交互”，只询问一次）",
        "申请输入控制权限"};
    using Prompt = platform::GrantPrompt;
    struct Case {
        Status screenRecording, accessibility, privilegedService;
        const Language& language;
        std::vector<Line> lines;
        Prompt prompt = Prompt::none;
    };
    const std::vector<Case> cases = {
        {Status::granted,
         Status::required,
         Status::unknown,
         english,
         {english.accessibility, english.privilegedService}},
        {Status::unavailable,
         Status::required,
         Status::unknown,
         chinese,
         {chinese.screenRecording, chinese.accessibility, chinese.privilegedService}},
        {Status::unavailable,
         Status::required,
         Status::unknown,
         english,
         {english.screenRecording, english.accessibility, english.privilegedService}},
        {Status::granted, Status::granted, Status::granted, chinese, {}},
        {Status::required,
         Status::required,
         Status::granted,
         english,
         {everySessionScreen, everySessionInput},
         Prompt::everySession},
        // A share without remote interaction: the input line alone, whose button asks in a new dialog.
        {Status::granted,
         Status::required,
         Status::granted,
         english,
         {everySessionInput},
         Prompt::everySession},
        {Status::required,
         Status::required,
         Status::granted,
         chinese,
         {rememberedScreen, rememberedInput},
         Prompt::remembered},
    };
    for (const auto& c : cases) {
        PermissionReport report;
        report.screenRecording = c.screenRecording;
        report.accessibility = c.accessibility;
        report.privilegedService = c.privilegedService;
        report.screenRecordingPrompt = report.accessibilityPrompt = c.prompt;
        const PermissionPanelContent content = permissionPanelContent(report, c.language.chinese);
        const std::string name = (c.language.chinese ? "zh " : "en ") + std::to_string(c.lines.size());
        EXPECT_EQ(content.heading, c.language.heading) << name;
        EXPECT_EQ(content.explanation, c.language.explanation) << name;
        EXPECT_EQ(content.lines, c.lines) << name;
        EXPECT_EQ(content.recheck, c.language.recheck) << name;
    }
}

// Installing the service asks for an administrator: the service line says that it asks, that the service
// waits for the person's approval after a no, and why nobody could be asked.
TEST(PermissionPanelContentTest, TheServiceLineSaysWhatBecameOfTheLastRequest) {
    using Failure = platform::AdministratorFailure;
    const auto failed = [](Failure failure, std::string error = "") {
        return PrivilegedServiceRequest{false,
                                        platform::ServiceOperationResult{false, std::move(error), failure}};
    };
    struct Case {
        PrivilegedServiceRequest request;
        bool chinese;
        std::string added;  // after the description's own sentence; empty: nothing
    };
    const std::string waitingEnglish =
        "Waiting for your approval: Kavro asks for an administrator when you press Check Service.";
    const std::vector<Case> cases = {
        {{}, false, ""},
        {{true, std::nullopt}, false, "Asking for an administrator…"},
        {{true, std::nullopt}, true, "正在请求管理员授权…"},
        {failed(Failure::dismissed), false, waitingEnglish},
        {failed(Failure::refused), false, waitingEnglish},
        {failed(Failure::notAsked), false, waitingEnglish},
        {failed(Failure::refused), true, "等待你的批准：点“检查并启用服务”时，Kavro 会请求管理员授权。"},
        {failed(Failure::toolMissing), false,
         "Kavro cannot ask for an administrator: pkexec is not installed (install the pkexec package)."},
        {failed(Failure::noAgent), true, "无法请求管理员授权：桌面没有运行 polkit 认证代理。"},
        {failed(Failure::none, "kavro --service-job: not an installed copy: /x"), false,
         "Registration failed: kavro --service-job: not an installed copy: /x"},
    };
    PermissionReport report;
    report.screenRecording = report.accessibility = PermissionReport::Status::granted;
    report.privilegedService = PermissionReport::Status::required;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.added);
        const PermissionPanelContent content = permissionPanelContent(report, c.chinese, c.request);
        ASSERT_EQ(content.lines.size(), 1u);
        const std::string own = c.chinese ? "用于登录前运行和无密码刷新 USB/RNDIS 设备"
                                          : "Enables pre-login operation and privileged USB/RNDIS refresh";
        EXPECT_EQ(content.lines[0].description, c.added.empty() ? own : own + "\n" + c.added);
    }
    // Once installed there is no line to say anything in.
    report.privilegedService = PermissionReport::Status::granted;
    EXPECT_TRUE(permissionPanelContent(report, false, failed(Failure::refused)).lines.empty());
}

}  // namespace
}  // namespace kavro::test
