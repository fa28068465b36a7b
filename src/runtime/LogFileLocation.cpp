#include "runtime/LogFileLocation.h"

#include "base/FileSystem.h"
#include "base/Paths.h"

namespace kavro {

std::string LogFileLocation::folderPath() const {
    return folder.empty() ? tree.base() : joinPath(tree.base(), folder);
}

std::string LogFileLocation::path() const {
    return joinPath(folderPath(), name);
}

LogFileLocation LogFileLocation::atPath(const std::string& path) {
    const std::string standardized = standardizedPath(path);
    const std::string folder = parentPath(standardized);
    return {OwnedTree(parentPath(folder), FileOwner::process()), lastPathComponent(folder),
            lastPathComponent(standardized)};
}

LogFileLocation LogFileLocation::inHome(const std::string& home, const FileOwner& owner) {
    return {OwnedTree(home, owner), Paths::logRelativePath, Paths::logFileName};
}

LogFileLocation LogFileLocation::shared() {
    return atPath(joinPath(Paths::sharedLogDirectory(), Paths::logFileName));
}

}  // namespace kavro
