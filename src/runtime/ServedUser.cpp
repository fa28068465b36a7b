#include "runtime/ServedUser.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/Json.h"
#include "base/OwnedTree.h"
#include "base/Paths.h"

namespace kavro {

namespace {

constexpr FileOwner rootOwner{0, 0};
constexpr size_t maximumRecordBytes = 4096;

// Only root could have written it: root's, and writable by nobody else.
bool isRootsAlone(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && st.st_uid == 0 && (st.st_mode & 022) == 0;
}

UniqueFd openStateFolder(bool create, FileError* error = nullptr) {
    const std::string folder = Paths::stateDirectory();
    return OwnedTree(parentPath(folder), rootOwner)
        .openFolder(lastPathComponent(folder), create, 0755, error);
}

}  // namespace

std::optional<FileError> recordApprovedUser(uint32_t uid) {
    FileError error;
    UniqueFd folder = openStateFolder(true, &error);
    if (!folder) return error;
    if (!isRootsAlone(folder.get())) return FileError::of("owner of " + Paths::stateDirectory(), EPERM);
    Json record = Json::object();
    record["uid"] = uid;
    return writeFileAtomicallyAt(folder.get(), approvedUserFileName, record.dump() + "\n", 0644);
}

std::optional<uint32_t> approvedUserID() {
    UniqueFd folder = openStateFolder(false);
    if (!folder || !isRootsAlone(folder.get())) return std::nullopt;
    UniqueFd file = openOwnedFileAt(folder.get(), approvedUserFileName, O_RDONLY, 0, rootOwner);
    if (!file || !isRootsAlone(file.get())) return std::nullopt;
    const auto text = readOpenFile(file.get(), maximumRecordBytes);
    if (!text) return std::nullopt;
    const auto json = parseJSON(*text);
    if (!json || !json->is_object()) return std::nullopt;
    const auto uid = json->find("uid");
    if (uid == json->end() || !uid->is_number_unsigned()) return std::nullopt;
    const auto value = uid->get<uint64_t>();
    if (value == 0 || value > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(value);
}

std::optional<platform::UserAccount> servedUserAccount(const ConsoleUserLookup& lookup) {
    if (!lookup.accounts) return std::nullopt;
    std::optional<platform::UserAccount> account;
    if (const auto approved = approvedUserID()) {
        account = lookup.accounts->byID(*approved);
    } else if (lookup.console) {
        const auto session = lookup.console->activeSession();
        if (session && session->sessionClass != "greeter" && session->uid >= lowestConsoleUserID) {
            account = lookup.accounts->byID(session->uid);
            if (account && (account->name == "loginwindow" || account->name == "root")) account.reset();
        }
    }
    const bool hasHome = account && account->homeDirectory.size() > 1 && account->homeDirectory[0] == '/';
    if (!hasHome || account->name.empty()) return std::nullopt;
    return account;
}

}  // namespace kavro
