#include "transfer/files/TransferManifestBuilder.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "base/FileSystem.h"
#include "base/Text.h"
#include "base/UUID.h"
#include "runtime/Logger.h"

namespace kavro {

namespace {

constexpr const char* logTag = "TRANSFER][MANIFEST";

std::string fileTypeName(mode_t mode) {
    if (S_ISFIFO(mode)) return "fifo";
    if (S_ISSOCK(mode)) return "socket";
    if (S_ISCHR(mode)) return "character-special";
    if (S_ISBLK(mode)) return "block-special";
    if (S_ISLNK(mode)) return "symbolic-link";
    return "unknown";
}

// A source as an absolute, lexically standardized path; none for anything that is no file URL.
std::optional<std::string> sourcePath(const std::string& source) {
    std::string path = source;
    if (startsWith(path, "file://")) {
        path = path.substr(7);
        if (!startsWith(path, "/")) return std::nullopt;  // a host part is not ours
        std::string decoded;
        for (size_t i = 0; i < path.size(); ++i) {
            if (path[i] == '%' && i + 2 < path.size() &&
                std::isxdigit(static_cast<unsigned char>(path[i + 1])) &&
                std::isxdigit(static_cast<unsigned char>(path[i + 2]))) {
                decoded += static_cast<char>(std::strtol(path.substr(i + 1, 2).c_str(), nullptr, 16));
                i += 2;
            } else {
                decoded += path[i];
            }
        }
        path = decoded;
    }
    if (!startsWith(path, "/")) return std::nullopt;
    return standardizedPath(path);
}

class ManifestWalk {
  public:
    BuiltTransferManifest build(const std::vector<std::string>& sources) {
        std::vector<std::string> paths;
        for (const auto& source : sources) {
            if (auto path = sourcePath(source)) paths.push_back(*path);
        }
        if (paths.empty()) throw FileTransferFailure::manifestBuildFailed("empty source list");

        for (const auto& path : paths) {
            struct stat info {};
            if (::stat(path.c_str(), &info) != 0) {
                logMessage("WARN", logTag, "skip missing path=" + path);
                continue;
            }
            std::string name = lastPathComponent(path);
            if (name.empty() || name == "/") name = "item";
            if (!isValidUTF8(name)) {
                logMessage("WARN", logTag, "skip non-UTF-8 name path=" + sanitizedUTF8(path));
                continue;
            }
            const bool isFolder = S_ISDIR(info.st_mode);
            name = makeUniqueTopLevelName(name, isFolder, usedPaths_);
            if (isFolder) {
                if (usedPaths_.insert(name).second) addFolderEntry(path, name);
                walkDirectory(path, name);
            } else {
                // The user chose this item, so a symbolic link is taken for what it points to.
                char resolved[PATH_MAX];
                const std::string readPath = ::realpath(path.c_str(), resolved) ? resolved : path;
                addFileEntry(path, readPath, name, static_cast<uint64_t>(info.st_size));
            }
        }
        if (result_.document.items.empty()) {
            throw FileTransferFailure::manifestBuildFailed("no readable files or folders");
        }
        std::string displayName = lastPathComponent(paths.front());
        result_.displayName = displayName.empty() ? "item" : sanitizedUTF8(displayName);
        return std::move(result_);
    }

  private:
    struct Child {
        std::string name;
        std::string path;
        struct stat info {};
    };

    void walkDirectory(const std::string& folder, const std::string& relativePath) {
        std::unique_ptr<DIR, int (*)(DIR*)> directory(::opendir(folder.c_str()), ::closedir);
        if (!directory) {
            logMessage("WARN", logTag,
                       "directory enumeration failed path=" + folder + " error=" + std::strerror(errno));
            return;
        }
        std::vector<Child> children;
        while (dirent* entry = ::readdir(directory.get())) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            Child child;
            child.name = name;
            child.path = joinPath(folder, name);
            if (::lstat(child.path.c_str(), &child.info) != 0) {
                if (errno == ENOENT) {
                    logMessage("WARN", logTag, "skip disappeared path=" + sanitizedUTF8(child.path));
                    continue;
                }
                throw FileSystemFailure("read attributes of", child.path, errno);
            }
            children.push_back(std::move(child));
        }
        std::stable_sort(children.begin(), children.end(), [](const Child& a, const Child& b) {
            return localizedStandardCompare(a.name, b.name) < 0;
        });
        for (const auto& child : children) {
            if (S_ISLNK(child.info.st_mode)) {
                logMessage("WARN", logTag, "skip symbolic link path=" + sanitizedUTF8(child.path));
                continue;
            }
            if (!isValidUTF8(child.name)) {
                logMessage("WARN", logTag, "skip non-UTF-8 name path=" + sanitizedUTF8(child.path));
                continue;
            }
            const std::string childRelative = relativePath + "/" + child.name;
            if (S_ISDIR(child.info.st_mode)) {
                if (usedPaths_.insert(childRelative).second) addFolderEntry(child.path, childRelative);
                checkEntryLimit();
                walkDirectory(child.path, childRelative);
                continue;
            }
            if (!S_ISREG(child.info.st_mode)) {
                logMessage(
                    "WARN", logTag,
                    "skip non-regular path=" + child.path + " type=" + fileTypeName(child.info.st_mode));
                continue;
            }
            addFileEntry(child.path, child.path, childRelative, static_cast<uint64_t>(child.info.st_size));
            checkEntryLimit();
        }
    }

    void checkEntryLimit() const {
        if (result_.document.items.size() >= FileManifestDocument::entryLimit) {
            throw FileTransferFailure::manifestBuildFailed("too many manifest entries");
        }
    }

    void addFolderEntry(const std::string& fullPath, const std::string& relativePath) {
        FileManifestEntry entry;
        entry.path = relativePath;
        entry.fullPath = fullPath;
        entry.dir = 1;
        result_.document.items.push_back(std::move(entry));
    }

    void addFileEntry(const std::string& fullPath, const std::string& readPath,
                      const std::string& relativePath, uint64_t size) {
        if (!usedPaths_.insert(relativePath).second) return;
        FileManifestEntry entry;
        entry.path = relativePath;
        entry.fullPath = fullPath;
        entry.size = size;
        entry.url = "/file?path=" + percentEncodedPath(fullPath);
        result_.document.items.push_back(std::move(entry));
        result_.files[fullPath] = readPath;
        result_.totalBytes += size;
    }

    BuiltTransferManifest result_;
    std::set<std::string> usedPaths_;
};

}  // namespace

std::pair<std::string, std::string> splitNameExtension(const std::string& name) {
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return {name, ""};
    return {name.substr(0, dot), name.substr(dot + 1)};
}

std::string makeUniqueTopLevelName(const std::string& name, bool isFolder,
                                   const std::set<std::string>& usedPaths) {
    if (!usedPaths.count(name)) return name;
    const auto [base, extension] =
        isFolder ? std::pair<std::string, std::string>{name, ""} : splitNameExtension(name);
    for (int n = 2; n <= 9999; ++n) {
        std::string candidate = base + " (" + std::to_string(n) + ")";
        if (!extension.empty()) candidate += "." + extension;
        if (!usedPaths.count(candidate)) return candidate;
    }
    return base + "-" + randomUUIDString();
}

BuiltTransferManifest buildTransferManifest(const std::vector<std::string>& sources) {
    return ManifestWalk().build(sources);
}

}  // namespace kavro
