#include "support/fakes/FakeLogindSeat.h"

#include <filesystem>

#include "base/FileSystem.h"
#include "support/TestChildProcess.h"

namespace kavro::test {

FakeLogindSeat::FakeLogindSeat(std::string folder) : folder_(std::move(folder)) {
    show(std::nullopt);
}

void FakeLogindSeat::show(const std::optional<FakeLogindSession>& session) const {
    std::filesystem::remove_all(folder_ + "/sessions");
    createDirectories(folder_ + "/sessions");
    createDirectories(folder_ + "/seats");
    std::string seat = "IS_SEAT0=1\nCAN_MULTI_SESSION=1\nCAN_TTY=1\nCAN_GRAPHICAL=1\n";
    if (session) {
        const std::string uid = std::to_string(session->uid);
        seat += "ACTIVE=c7\nACTIVE_UID=" + uid + "\nSESSIONS=c7\nUIDS=" + uid + "\n";
        std::string text =
            "UID=" + uid +
            "\nACTIVE=1\nIS_DISPLAY=1\nSTATE=active\nREMOTE=0\nTYPE=x11\nCLASS=" + session->sessionClass +
            "\nSEAT=seat0\n";
        if (!session->display.empty()) text += "DISPLAY=" + session->display + "\n";
        if (session->leader > 0) text += "LEADER=" + std::to_string(session->leader) + "\n";
        writeFileAtomically(folder_ + "/sessions/c7", text);
    }
    writeFileAtomically(folder_ + "/seats/seat0", seat);
}

std::vector<std::string> FakeLogindSeat::withLogindFolder(const std::string& folder,
                                                          const std::vector<std::string>& inner) {
    std::vector<std::string> arguments{
        executableInPath("unshare"),
        "-m",
        "--propagation",
        "private",
        "/bin/sh",
        "-c",
        "{ [ -d /run/systemd ] || { mount -t tmpfs none /run && mkdir /run/systemd; }; } && "
        "mount --bind \"$0\" /run/systemd && exec \"$@\"",
        folder};
    arguments.insert(arguments.end(), inner.begin(), inner.end());
    return arguments;
}

}  // namespace kavro::test
