// Writes the unit files that start-up registers for an installed executable,
// as the installation ships them for reading: the machine's units into
// <folder>/system, the user's into <folder>/user.
// Usage: kavro_unit_templates <installed executable> <folder>

#include <iostream>

#include "base/FileSystem.h"
#include "platform/linux/systemd/SystemdUnits.h"
#include "startup/StartupJobTable.h"

int main(int argc, char** argv) {
    using namespace kavro;
    if (argc != 3) {
        std::cerr << "usage: kavro_unit_templates <installed executable> <folder>\n";
        return 2;
    }
    const std::string executable = argv[1];
    const std::string folder = argv[2];
    // The jobs enabling start-up writes; the others are only ever removed or kept off.
    const char* registered[] = {bootServiceJobLabel, usbServerJobLabel, loginWindowSystemAgentLabel,
                                userUISupervisorAgentLabel};
    for (const char* label : registered) {
        const platform::ServiceJob job = startupJob(label);
        const std::string target =
            joinPath(folder, job.scope == platform::ServiceJobScope::system ? "system" : "user");
        if (auto failure = createDirectories(target)) {
            std::cerr << target << ": " << failure->description << "\n";
            return 1;
        }
        for (const auto& unit : platform::systemdUnitFiles(job, executable)) {
            if (auto failure = writeFileAtomically(joinPath(target, unit.name), unit.text, 0644)) {
                std::cerr << joinPath(target, unit.name) << ": " << failure->description << "\n";
                return 1;
            }
        }
    }
    return 0;
}
