#include "services/startup/DiskEncryptionProbe.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstring>
#include <filesystem>

#include "base/FileSystem.h"
#include "base/Json.h"
#include "base/ProcessRunner.h"
#include "base/Text.h"

namespace kavro {

namespace {

// Device stacks are a few layers deep; this bounds a looping tree.
constexpr int maximumDepth = 8;

std::string deviceName(const std::string& directory) {
    if (auto name = readFile(joinPath(directory, "dm/name"), 4096)) {
        const std::string trimmedName = trimmed(*name);
        if (!trimmedName.empty()) return trimmedName;
    }
    std::error_code ignored;
    const auto resolved = std::filesystem::canonical(directory, ignored);
    return ignored ? lastPathComponent(directory) : resolved.filename().string();
}

// The first dm-crypt mapping at or below the device, by name.
std::optional<std::string> cryptLayer(const std::string& directory, int depth) {
    if (depth > maximumDepth) return std::nullopt;
    std::error_code ignored;
    if (auto uuid = readFile(joinPath(directory, "dm/uuid"), 4096);
        uuid && startsWith(trimmed(*uuid), "CRYPT-")) {
        return deviceName(directory);
    }
    const std::string slaves = joinPath(directory, "slaves");
    for (const auto& entry : std::filesystem::directory_iterator(slaves, ignored)) {
        if (auto found = cryptLayer(entry.path().string(), depth + 1)) return found;
    }
    return std::nullopt;
}

std::string answer(bool encrypted, const std::string& detail) {
    return std::string("status=0 output=") + (encrypted ? diskEncryptionOnText : diskEncryptionOffText) +
           " | " + detail;
}

bool mountedAtRoot(const Json& node) {
    if (auto point = node.find("mountpoint"); point != node.end() && point->is_string() && *point == "/")
        return true;
    if (auto points = node.find("mountpoints"); points != node.end() && points->is_array()) {
        for (const auto& point : *points) {
            if (point.is_string() && point == "/") return true;
        }
    }
    return false;
}

const Json* findRoot(const Json& nodes, int depth) {
    if (!nodes.is_array() || depth > maximumDepth) return nullptr;
    for (const auto& node : nodes) {
        if (!node.is_object()) continue;
        if (mountedAtRoot(node)) return &node;
        if (auto children = node.find("children"); children != node.end()) {
            if (const Json* found = findRoot(*children, depth + 1)) return found;
        }
    }
    return nullptr;
}

// In lsblk's inverse tree a device's children are the devices it is built on.
std::optional<std::string> cryptBelow(const Json& node, int depth) {
    if (depth > maximumDepth || !node.is_object()) return std::nullopt;
    if (auto type = node.find("type"); type != node.end() && *type == "crypt") {
        auto name = node.find("name");
        return name != node.end() && name->is_string() ? name->get<std::string>() : "-";
    }
    if (auto children = node.find("children"); children != node.end() && children->is_array()) {
        for (const auto& child : *children) {
            if (auto found = cryptBelow(child, depth + 1)) return found;
        }
    }
    return std::nullopt;
}

std::string oneLine(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') {
            out += " | ";
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

DiskEncryptionProbe DiskEncryptionProbe::system() {
    DiskEncryptionProbe probe;
    struct stat root {};
    if (::stat("/", &root) == 0) probe.rootDevice = root.st_dev;
    return probe;
}

std::string DiskEncryptionProbe::statusOutput() const {
    if (rootDevice && major(*rootDevice) != 0) {
        const std::string device = joinPath(sysfsRoot, "dev/block/" + std::to_string(major(*rootDevice)) +
                                                           ":" + std::to_string(minor(*rootDevice)));
        if (isDirectoryNoFollow(device) || pathExists(joinPath(device, "dev"))) {
            const std::string root = deviceName(device);
            if (auto crypt = cryptLayer(device, 0))
                return answer(true, "root=" + root + " crypt=" + *crypt + " source=sysfs");
            return answer(false, "root=" + root + " source=sysfs");
        }
    }
    ProcessOptions options;
    options.timeoutSeconds = lsblkTimeoutSeconds;
    options.maxOutputBytes = 1u << 20;
    const ProcessResult result = runProcess({lsblk, "-J", "-s", "-o", "NAME,TYPE,MOUNTPOINT"}, options);
    if (!result.launched) return "probe_failed=" + lsblk + ": " + std::strerror(result.spawnError);
    if (result.timedOut)
        return "status=124 output=timeout after " + formatFixed(lsblkTimeoutSeconds, 1) + "s";
    if (!result.succeeded()) {
        const std::string text = trimmed(sanitizedUTF8(result.standardError + result.standardOutput));
        return "status=" + std::to_string(result.exitStatus) + " output=" + oneLine(text);
    }
    auto json = parseJSON(result.standardOutput);
    const Json* root = json && json->is_object() && json->contains("blockdevices")
                           ? findRoot(json->at("blockdevices"), 0)
                           : nullptr;
    if (!root) return "status=0 output=root file system device not found | source=lsblk";
    const std::string name =
        root->contains("name") && root->at("name").is_string() ? root->at("name").get<std::string>() : "-";
    if (auto crypt = cryptBelow(*root, 0))
        return answer(true, "root=" + name + " crypt=" + *crypt + " source=lsblk");
    return answer(false, "root=" + name + " source=lsblk");
}

DiskEncryptionState diskEncryptionState(const std::string& statusOutput) {
    const std::string text = toLowerASCII(statusOutput);
    if (contains(text, "disk encryption is off")) return DiskEncryptionState::off;
    if (contains(text, "disk encryption is on")) return DiskEncryptionState::on;
    return DiskEncryptionState::unknown;
}

}  // namespace kavro
