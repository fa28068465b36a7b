// "kavro-network.json" in the user's start-up folder: the link interface the
// desktop application last chose, so that the root service can restore its
// address when the interface comes up without one. Written by discovery on
// the caller's thread, atomically, only when name, display name, address or
// mask changed.
#pragma once

#include <optional>
#include <string>

#include "base/Clock.h"
#include "model/NetworkInterface.h"

namespace kavro {

struct KavroNetworkRecoveryRecord {
    std::string bsdName;
    std::string displayName;
    std::string ipAddress;
    std::string subnetMask;
    WallTime updatedAt{};

    bool operator==(const KavroNetworkRecoveryRecord&) const = default;
};

// Pretty-printed with sorted keys; updatedAt in seconds since 2001-01-01.
std::string encodeKavroNetworkRecoveryRecord(const KavroNetworkRecoveryRecord& record);
// None unless all five keys have their types.
std::optional<KavroNetworkRecoveryRecord> decodeKavroNetworkRecoveryRecord(const std::string& text);

// Records the selected link interface for the desktop application's user. Does
// nothing in other roles, outside 10.*, or without a readable start-up record;
// a failed write is logged and otherwise ignored.
void saveLoginWindowKavroInterface(const NetworkInterfaceCandidate& candidate);

inline constexpr const char* networkRecoveryRecordFileName = "kavro-network.json";

}  // namespace kavro
