#include "startup/CommandLine.h"

#include <algorithm>
#include <string_view>

#include "base/Text.h"
#include "platform/ServiceManager.h"
#include "runtime/Logger.h"
#include "startup/ProcessRole.h"

namespace kavro {

namespace {

constexpr const char* helpOption = "--help";
constexpr const char* versionOption = "--version";

struct Entry {
    std::string_view term;
    std::string_view description;
};

struct Section {
    std::string_view heading;
    std::vector<Entry> entries;
};

// The help's sections; the manual page is made from the same text at build time.
const std::vector<Section>& sections() {
    static const std::vector<Section> all = {
        {"Roles (one per run; the start-up switch's units start the background ones)",
         {
             {bootServiceOption,
              "at boot: restores the start-up marker, keeps the USB link service's and the user's "
              "supervisor units loaded and, after a login, lets the login-window helper hand over"},
             {loginWindowHelperOption,
              "serves the controlled side of a session (video and input) at the login screen until the "
              "desktop application asks for the link"},
             {loginWindowGraphicsOwnerOption, "the same pipeline, once it has won the owner lock"},
             {loginWindowGraphicsProbeOption, "the same as --loginwindow-graphics-owner"},
             {uiSupervisorOption,
              "restarts the desktop application in the user's graphical session when it is not running "
              "and the user did not quit it"},
             {rootServerOption,
              "the USB link service (as root): watches the bridge cable and repairs its network "
              "interface"},
             {sessionServerOption, "a session's pipeline in the user's session, without a window"},
             {supervisedUIOption, "the desktop application, as the supervisor starts it"},
             {"--service-job OPERATION LABEL",
              "installs (OPERATION install) or removes (remove) the machine's unit of one background "
              "job, or writes (keepalive on) or removes (keepalive off) the keep-alive marker; run by "
              "pkexec when the start-up switch changes"},
         }},
        {"Options",
         {
             {"--permission-onboarding",
              "the desktop application, checking its permissions at once as after an installation"},
             {"--help", "prints this help and exits"},
             {"--version", "prints the version and exits"},
         }},
        {"Environment",
         {
             {"DISPLAY", "the X display of the window, where no Wayland display is named"},
             {"WAYLAND_DISPLAY", "the Wayland display of the window, which is then a native Wayland window"},
             {"KAVRO_WINDOW=x11|wayland",
              "the window on the X display (XWayland's in a Wayland session) or on the Wayland display "
              "(by default Wayland where WAYLAND_DISPLAY is set)"},
             {"KAVRO_HEADLESS=1",
              "the desktop application without a window, and without a display; SIGUSR1 stands in for a "
              "click on the connect button"},
             {"KAVRO_VIDEO_VIEW=gl|raster",
              "draws the peer's screen with OpenGL or on the CPU (by default OpenGL, unless the machine "
              "renders it in software)"},
             {"KAVRO_SCREEN=x11|portal",
              "the controlled side's screen, input posting and permissions through the X server or "
              "through the desktop portal and PipeWire (by default the portal in a Wayland session)"},
             {"KAVRO_DIAGNOSTIC_MODE=1",
              "the log keeps its routine lines too, as while a file Kavro.enable-diagnostics lies in the "
              "log folder"},
             {"KAVRO_PEER_ID_SUFFIX=TEXT",
              "the peer id this machine announces (at most 12 characters) instead of the stored one"},
             {"KAVRO_LOG_DIRECTORY=DIR", "where the background services write their log"},
         }},
        {"Environment of test and development installations",
         {
             {"KAVRO_SYSTEM_ROOT=DIR",
              "a folder that stands for / (sysfs, /run, /home, /var, /etc/systemd) in the background "
              "roles"},
             {"KAVRO_CONSOLE_SESSION=UID:CLASS", "the console session, instead of asking logind"},
             {"KAVRO_USB_SERVER_CLIENT_EXECUTABLE=PATH",
              "the executable whose processes the privileged services admit, instead of their own"},
             {"KAVRO_FORCE_DEVELOPMENT_PAUSE=1",
              "a start by hand counts as a development build's: the background jobs pause"},
             {"KAVRO_ALLOW_BACKGROUND_DURING_DEBUG=1", "cancels KAVRO_FORCE_DEVELOPMENT_PAUSE"},
         }},
    };
    return all;
}

constexpr size_t descriptionColumn = 30;
constexpr size_t lineWidth = 79;

// The description's words from the column on, wrapped; the first line follows the term.
void appendEntry(std::string& out, const Entry& entry) {
    std::string line = "  " + std::string(entry.term);
    if (line.size() + 2 > descriptionColumn) {
        out += line + "\n";
        line.clear();
    }
    line.resize(descriptionColumn, ' ');
    bool lineHasWords = false;
    for (const std::string& word : split(std::string(entry.description), ' ')) {
        if (lineHasWords && line.size() + 1 + word.size() > lineWidth) {
            out += line + "\n";
            line = std::string(descriptionColumn, ' ');
            lineHasWords = false;
        }
        if (lineHasWords) line += ' ';
        line += word;
        lineHasWords = true;
    }
    out += line + "\n";
}

std::vector<std::string> knownOptions() {
    std::vector<std::string> options;
    for (std::string_view option : processRoleOptions()) options.emplace_back(option);
    for (const char* option : {supervisedUIOption, platform::privilegedServiceJobOption,
                               permissionOnboardingOption, helpOption, versionOption}) {
        options.emplace_back(option);
    }
    return options;
}

}  // namespace

std::string commandLineHelp() {
    std::string out =
        "Usage: kavro [OPTION]\n"
        "\n"
        "Kavro joins two computers over a USB host-to-host bridge cable. Without an\n"
        "option it is the desktop application: the main window on the session's display\n"
        "(WAYLAND_DISPLAY, else DISPLAY), which shows and drives the peer's screen, and\n"
        "the tray icon whose menu holds every switch. An option selects one of its\n"
        "background roles.\n";
    for (const Section& section : sections()) {
        out += "\n" + std::string(section.heading) + ":\n";
        for (const Entry& entry : section.entries) appendEntry(out, entry);
    }
    return out;
}

std::string commandLineVersion() {
    return std::string(kavroExecutableName) + " " + kavroBuildVersion;
}

std::optional<CommandLineAnswer> answerCommandLine(const std::vector<std::string>& arguments) {
    // The privileged sub-command reads its own arguments.
    if (arguments.size() >= 2 && arguments[1] == platform::privilegedServiceJobOption) return std::nullopt;
    const std::vector<std::string> known = knownOptions();
    for (size_t i = 1; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == helpOption) return CommandLineAnswer{0, commandLineHelp(), ""};
        if (argument == versionOption) return CommandLineAnswer{0, commandLineVersion() + "\n", ""};
        if (!startsWith(argument, "-") || std::find(known.begin(), known.end(), argument) != known.end())
            continue;
        return CommandLineAnswer{unknownOptionExitStatus, "",
                                 std::string(kavroExecutableName) + ": unknown option " + argument +
                                     "; the options are " + join(known, ", ") + "\n"};
    }
    return std::nullopt;
}

}  // namespace kavro
