#include "platform/UserDefaults.h"

#include <sys/file.h>

#include <cerrno>

#include "base/FileSystem.h"
#include "base/Paths.h"

namespace kavro::platform {

namespace {
constexpr size_t maximumFileBytes = 4u << 20;
}  // namespace

UserDefaults::UserDefaults(std::string filePath) : path_(std::move(filePath)) {}

UserDefaults UserDefaults::standard() {
    return UserDefaults(Paths::userDefaultsFile(Paths::homeDirectory()));
}

std::optional<Json> UserDefaults::readObject() const {
    auto text = readFile(path_, maximumFileBytes);
    if (!text) return std::nullopt;
    auto json = parseJSON(*text);
    if (!json || !json->is_object()) return std::nullopt;
    return json;
}

std::optional<Json> UserDefaults::value(const std::string& key) const {
    auto object = readObject();
    if (!object) return std::nullopt;
    auto found = object->find(key);
    if (found == object->end()) return std::nullopt;
    return *found;
}

std::optional<std::string> UserDefaults::string(const std::string& key) const {
    auto found = value(key);
    if (!found || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

bool UserDefaults::setValue(const std::string& key, const Json& value) {
    return update(key, value);
}

bool UserDefaults::remove(const std::string& key) {
    return update(key, std::nullopt);
}

bool UserDefaults::update(const std::string& key, const std::optional<Json>& value) {
    const std::string folder = parentPath(path_);
    if (createDirectories(folder, 0700)) return false;
    UniqueFd dir = openDirectoryNoFollow(folder);
    if (!dir) return false;
    while (::flock(dir.get(), LOCK_EX) != 0) {
        if (errno != EINTR) return false;
    }
    const std::string name = lastPathComponent(path_);
    FileError error;
    Json object = Json::object();
    if (auto text = readFileAt(dir.get(), name, maximumFileBytes, &error)) {
        auto json = parseJSON(*text);
        if (!json || !json->is_object()) return false;  // someone else's content; keep it
        object = std::move(*json);
    } else if (error.errorNumber != ENOENT) {
        return false;
    }
    if (value) {
        object[key] = *value;
    } else {
        if (!object.contains(key)) return true;
        object.erase(key);
    }
    return !writeFileAtomicallyAt(dir.get(), name, encodePrettySortedJSON(object) + "\n", 0600);
    // The folder lock ends when `dir` closes.
}

}  // namespace kavro::platform
