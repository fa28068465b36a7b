#include "platform/linux/system/HidrawDeviceTransport.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <vector>

#include "base/FileSystem.h"
#include "base/Text.h"

namespace kavro::platform {

namespace {

constexpr size_t attributeLimitBytes = 4096;
constexpr size_t descriptorLimitBytes = 8192;

Result<std::string, HIDTransportError> fail(HIDTransportError::Kind kind, std::string description) {
    return Result<std::string, HIDTransportError>::failure(HIDTransportError(kind, std::move(description)));
}

std::string identityText(int vendorID, int productID) {
    char text[32];
    std::snprintf(text, sizeof text, "VID_%04X&PID_%04X", static_cast<unsigned>(vendorID) & 0xFFFF,
                  static_cast<unsigned>(productID) & 0xFFFF);
    return text;
}

std::string hex4(int value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04x", static_cast<unsigned>(value) & 0xFFFF);
    return text;
}

std::string errnoText(int error) {
    return std::string(std::strerror(error)) + " (errno " + std::to_string(error) + ")";
}

// "hidraw12" → 12; none for any other name.
std::optional<int> hidrawNumber(const std::string& name) {
    constexpr std::string_view prefix = "hidraw";
    if (name.size() <= prefix.size() || name.size() > prefix.size() + 6 || !name.starts_with(prefix)) {
        return std::nullopt;
    }
    int number = 0;
    for (char c : name.substr(prefix.size())) {
        if (c < '0' || c > '9') return std::nullopt;
        number = number * 10 + (c - '0');
    }
    return number;
}

// The HID_ID line of a HID device's uevent: "0003:000035E6:00002402".
std::string hidIDOf(const std::string& deviceFolder) {
    const auto uevent = readFile(joinPath(deviceFolder, "uevent"), attributeLimitBytes);
    if (!uevent) return "";
    for (const auto& line : split(*uevent, '\n')) {
        if (line.starts_with("HID_ID=")) return trimmed(line.substr(7));
    }
    return "";
}

std::optional<std::pair<int, int>> idsOf(const std::string& hidID) {
    const size_t first = hidID.find(':');
    const size_t second = hidID.find(':', first == std::string::npos ? first : first + 1);
    if (first == std::string::npos || second == std::string::npos) return std::nullopt;
    const std::string vendor = hidID.substr(first + 1, second - first - 1);
    const std::string product = hidID.substr(second + 1);
    if (vendor.empty() || product.empty() || vendor.size() > 8 || product.size() > 8) return std::nullopt;
    try {
        size_t used = 0;
        const int vendorID = std::stoi(vendor, &used, 16);
        if (used != vendor.size()) return std::nullopt;
        const int productID = std::stoi(product, &used, 16);
        if (used != product.size()) return std::nullopt;
        return std::pair{vendorID, productID};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The USB device's product and manufacturer texts: the nearest folder above
// the HID device (below the sysfs root) that has a product text.
std::pair<std::string, std::string> namesOf(const std::string& deviceFolder, const std::string& sysfsRoot) {
    const std::string root = realPath(sysfsRoot);
    std::string folder = realPath(deviceFolder);
    while (!folder.empty() && !root.empty() && folder.size() > root.size() && folder.starts_with(root)) {
        const auto product = readFile(joinPath(folder, "product"), attributeLimitBytes);
        if (product) {
            const auto manufacturer = readFile(joinPath(folder, "manufacturer"), attributeLimitBytes);
            const std::string productText = trimmed(*product);
            const std::string manufacturerText = manufacturer ? trimmed(*manufacturer) : "";
            return {productText.empty() ? "-" : productText,
                    manufacturerText.empty() ? "-" : manufacturerText};
        }
        folder = parentPath(folder);
    }
    return {"-", "-"};
}

uint32_t itemValue(const std::string& descriptor, size_t offset, size_t size) {
    uint32_t value = 0;
    for (size_t i = 0; i < size; ++i) {
        value |= static_cast<uint32_t>(static_cast<uint8_t>(descriptor[offset + i])) << (8 * i);
    }
    return value;
}

}  // namespace

std::optional<HIDOutputReport> largestOutputReport(const std::string& descriptor) {
    struct Globals {
        uint32_t reportSize = 0;
        uint32_t reportCount = 0;
        uint32_t reportID = 0;
    };
    Globals globals;
    std::vector<Globals> stack;
    std::map<uint32_t, uint64_t> outputBits;
    bool numbered = false;
    size_t offset = 0;
    while (offset < descriptor.size()) {
        const auto prefix = static_cast<uint8_t>(descriptor[offset]);
        if (prefix == 0xFE) {  // long item: size, tag, data
            if (offset + 1 >= descriptor.size()) break;
            offset += 3 + static_cast<uint8_t>(descriptor[offset + 1]);
            continue;
        }
        const size_t size = (prefix & 0x03) == 3 ? 4 : (prefix & 0x03);
        if (offset + 1 + size > descriptor.size()) break;
        const uint32_t value = itemValue(descriptor, offset + 1, size);
        const int type = (prefix >> 2) & 0x03;
        const int tag = prefix >> 4;
        if (type == 1) {
            switch (tag) {
                case 7:
                    globals.reportSize = value;
                    break;
                case 8:
                    globals.reportID = value;
                    numbered = true;
                    break;
                case 9:
                    globals.reportCount = value;
                    break;
                case 10:
                    stack.push_back(globals);
                    break;
                case 11:
                    if (!stack.empty()) {
                        globals = stack.back();
                        stack.pop_back();
                    }
                    break;
                default:
                    break;
            }
        } else if (type == 0 && tag == 9) {
            outputBits[globals.reportID] += static_cast<uint64_t>(globals.reportSize) * globals.reportCount;
        }
        offset += 1 + size;
    }
    std::optional<HIDOutputReport> largest;
    for (const auto& [id, bits] : outputBits) {
        const size_t bytes = static_cast<size_t>((bits + 7) / 8);
        if (!largest || bytes > largest->sizeBytes) {
            largest = HIDOutputReport{static_cast<uint8_t>(numbered ? id : 0), bytes};
        }
    }
    return largest;
}

struct HidrawDeviceTransport::Candidate {
    int number = 0;
    std::string entryName;
    std::string deviceFolder;
    std::string hidID;
    HIDOutputReport output;
};

HidrawDeviceTransport::HidrawDeviceTransport(std::string sysfsRoot, std::string deviceRoot)
    : sysfsRoot_(std::move(sysfsRoot)), deviceRoot_(std::move(deviceRoot)) {}

HidrawDeviceTransport::~HidrawDeviceTransport() = default;

std::optional<HidrawDeviceTransport::Candidate> HidrawDeviceTransport::findDevice(int vendorID,
                                                                                  int productID) const {
    std::vector<Candidate> candidates;
    std::error_code error;
    for (const auto& entry :
         std::filesystem::directory_iterator(joinPath(sysfsRoot_, "class/hidraw"), error)) {
        const std::string name = entry.path().filename().string();
        const auto number = hidrawNumber(name);
        if (!number) continue;
        const std::string deviceFolder = joinPath(entry.path().string(), "device");
        const std::string hidID = hidIDOf(deviceFolder);
        const auto ids = idsOf(hidID);
        if (!ids || ids->first != vendorID || ids->second != productID) continue;
        const auto descriptor = readFile(joinPath(deviceFolder, "report_descriptor"), descriptorLimitBytes);
        candidates.push_back({*number, name, deviceFolder, hidID,
                              largestOutputReport(descriptor.value_or("")).value_or(HIDOutputReport{})});
    }
    if (candidates.empty()) return std::nullopt;
    // A device with several HID interfaces: the one with the largest output
    // report takes the frames (a keyboard's LED report cannot); then the lowest node.
    return *std::min_element(candidates.begin(), candidates.end(),
                             [](const Candidate& a, const Candidate& b) {
                                 if (a.output.sizeBytes != b.output.sizeBytes)
                                     return a.output.sizeBytes > b.output.sizeBytes;
                                 return a.number < b.number;
                             });
}

Result<std::string, HIDTransportError> HidrawDeviceTransport::open(int vendorID, int productID) {
    std::lock_guard guard(lock_);
    fd_.reset();
    entryName_.clear();
    const std::string identity = identityText(vendorID, productID);
    const auto candidate = findDevice(vendorID, productID);
    if (!candidate) {
        return fail(HIDTransportError::Kind::notAvailable, "HID device not found: " + identity);
    }
    const std::string node = joinPath(deviceRoot_, candidate->entryName);
    // hidraw writes block until the report is out whatever O_NONBLOCK says; the
    // flag keeps an odd node (a FIFO nobody reads) from holding the open.
    UniqueFd fd(::open(node.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        const int error = errno;
        if (error == EACCES || error == EPERM) {
            return fail(
                HIDTransportError::Kind::openFailed,
                "permission denied opening " + node + " for " + identity +
                    "; allow it with a udev rule, e.g. /etc/udev/rules.d/70-kavro-hid-emulator.rules "
                    "containing: KERNEL==\"hidraw*\", ATTRS{idVendor}==\"" +
                    hex4(vendorID) + "\", ATTRS{idProduct}==\"" + hex4(productID) +
                    "\", TAG+=\"uaccess\" (then run \"udevadm control --reload\" and plug the emulator in "
                    "again)");
        }
        return fail(HIDTransportError::Kind::openFailed,
                    "open " + node + " for " + identity + " failed: " + errnoText(error));
    }
    fd_ = std::move(fd);
    entryName_ = candidate->entryName;
    nodePath_ = node;
    hidID_ = candidate->hidID;
    reportID_ = candidate->output.reportID;
    const auto [product, manufacturer] = namesOf(candidate->deviceFolder, sysfsRoot_);
    return identity + " product=" + product + " manufacturer=" + manufacturer + " node=" + node +
           " report_id=" + std::to_string(reportID_);
}

std::optional<HIDTransportError> HidrawDeviceTransport::sendReport(const Bytes& frame) {
    std::lock_guard guard(lock_);
    if (!fd_) return HIDTransportError(HIDTransportError::Kind::sendFailed, "HID device is not open");
    Bytes report;
    report.reserve(frame.size() + 1);
    report.push_back(reportID_);
    report.insert(report.end(), frame.begin(), frame.end());
    while (true) {
        const ssize_t written = ::write(fd_.get(), report.data(), report.size());
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) {
            return HIDTransportError(HIDTransportError::Kind::sendFailed,
                                     "write to " + nodePath_ + " failed: " + errnoText(errno));
        }
        if (static_cast<size_t>(written) != report.size()) {
            return HIDTransportError(HIDTransportError::Kind::sendFailed,
                                     "write to " + nodePath_ + " took " + std::to_string(written) + " of " +
                                         std::to_string(report.size()) + " bytes");
        }
        return std::nullopt;
    }
}

void HidrawDeviceTransport::close() {
    std::lock_guard guard(lock_);
    fd_.reset();
    entryName_.clear();
}

bool HidrawDeviceTransport::isAttached() {
    std::lock_guard guard(lock_);
    if (!fd_) return false;
    return hidIDOf(joinPath(joinPath(sysfsRoot_, "class/hidraw"), entryName_ + "/device")) == hidID_;
}

}  // namespace kavro::platform
