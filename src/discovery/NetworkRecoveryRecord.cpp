#include "discovery/NetworkRecoveryRecord.h"

#include "base/Json.h"
#include "base/Paths.h"
#include "base/Socket.h"
#include "base/Text.h"
#include "base/Time.h"
#include "runtime/Logger.h"
#include "startup/ProcessRole.h"
#include "startup/StartupConfiguration.h"
#include "startup/StartupFolder.h"

namespace kavro {

std::string encodeKavroNetworkRecoveryRecord(const KavroNetworkRecoveryRecord& record) {
    Json json = {{"bsdName", record.bsdName},
                 {"displayName", record.displayName},
                 {"ipAddress", record.ipAddress},
                 {"subnetMask", record.subnetMask},
                 {"updatedAt", secondsSinceReferenceDate(record.updatedAt)}};
    return encodePrettySortedJSON(json);
}

std::optional<KavroNetworkRecoveryRecord> decodeKavroNetworkRecoveryRecord(const std::string& text) {
    auto json = parseJSON(text);
    if (!json || !json->is_object()) return std::nullopt;
    for (const char* key : {"bsdName", "displayName", "ipAddress", "subnetMask"}) {
        if (!json->contains(key) || !(*json)[key].is_string()) return std::nullopt;
    }
    if (!json->contains("updatedAt") || !(*json)["updatedAt"].is_number()) return std::nullopt;
    return KavroNetworkRecoveryRecord{
        (*json)["bsdName"].get<std::string>(), (*json)["displayName"].get<std::string>(),
        (*json)["ipAddress"].get<std::string>(), (*json)["subnetMask"].get<std::string>(),
        fromSecondsSinceReferenceDate((*json)["updatedAt"].get<double>())};
}

void saveLoginWindowKavroInterface(const NetworkInterfaceCandidate& candidate) {
    if (currentProcessRole() != ProcessRole::desktopApplication) return;
    if (!hasLinkPrefix(candidate.ipAddress)) return;
    const auto configuration = readStartupConfiguration(Paths::homeDirectory());
    if (!configuration) return;

    const KavroNetworkRecoveryRecord record{candidate.name, candidate.displayName, candidate.ipAddress,
                                            candidate.subnetMask, systemClock().now()};
    const std::string path = joinPath(startupDirectory(*configuration), networkRecoveryRecordFileName);
    auto folder = StartupFolder::open(*configuration, false);
    if (folder) {
        if (auto existing = folder->read(networkRecoveryRecordFileName)) {
            if (auto stored = decodeKavroNetworkRecoveryRecord(*existing)) {
                stored->updatedAt = record.updatedAt;
                if (*stored == record) return;
            }
        }
    }
    if (auto failure = StartupFolder::writeFile(*configuration, networkRecoveryRecordFileName,
                                                encodeKavroNetworkRecoveryRecord(record))) {
        logMessage(
            "WARN", "DISCOVERY",
            "failed to save LoginWindow kavro interface path=" + path + " error=" + failure->description);
        return;
    }
    logInfo("DISCOVERY", "saved LoginWindow kavro interface name=" + record.bsdName + " display=" +
                             record.displayName + " ip=" + record.ipAddress + " mask=" + record.subnetMask);
}

}  // namespace kavro
