// Every fixed location of the system, in one table. Tests move the system-wide
// locations below a temporary root with setSystemRoot(); per-user locations
// follow the home folder ($HOME in tests).
#pragma once

#include <string>

namespace kavro {

struct Paths {
    static void setSystemRoot(std::string root);  // "" for the real file system
    static std::string systemRoot();
    // An absolute system location below the current root.
    static std::string system(const std::string& absolutePath);

    // The calling process's home: $HOME when set and absolute, else the password database.
    static std::string homeDirectory();
    // The calling process's user name: the password database, else $USER or $LOGNAME, else the uid.
    static std::string userName();

    static std::string startupDirectory(const std::string& home);
    static std::string userLogDirectory(const std::string& home);
    // What the application keeps between its runs that is neither a setting nor a log.
    static std::string userStateDirectory(const std::string& home);
    static std::string userDefaultsFile(const std::string& home);
    static std::string userServiceDirectory(const std::string& home);

    static std::string sharedLogDirectory();
    // Root's own state; the shared folder inside it is open to every user.
    static std::string stateDirectory();
    static std::string sharedDirectory();
    static std::string systemServiceDirectory();
    static std::string systemUserServiceDirectory();

    static std::string executablePath();

    // Home-relative locations.
    static constexpr const char* startupRelativePath = ".local/share/Kavro/Startup";
    static constexpr const char* logRelativePath = ".local/state/Kavro/Logs";
    static constexpr const char* userServiceRelativePath = ".config/systemd/user";
    static constexpr const char* startupRecordFileName = "boot-config.json";
    static constexpr const char* logFileName = "kavro-mac.log";
};

}  // namespace kavro
