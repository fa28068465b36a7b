// Whether the root file system lies on an encrypted disk, which decides
// whether the link can be served after a cold boot before anyone logs in.
// The kernel's device tree says it first: the root file system's block device
// or any device below it (LVM, RAID) is a dm-crypt mapping ("CRYPT-" uuid).
// When sysfs cannot tell (file systems without one block device), lsblk's
// device tree is read instead, with a time limit. Blocking; any thread.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "services/StartupServiceManager.h"

namespace kavro {

struct DiskEncryptionProbe {
    std::string sysfsRoot = "/sys";
    // The root file system's device number; none when it cannot be read.
    std::optional<dev_t> rootDevice;
    std::string lsblk = "/usr/bin/lsblk";
    double lsblkTimeoutSeconds = 5.0;

    // The system's own: "/" as stat reports it.
    static DiskEncryptionProbe system();

    // One line: "status=<n> output=<answer>" (line feeds as " | "), or
    // "probe_failed=<error>" when no answer could be had.
    std::string statusOutput() const;
};

// "on" when the text says "disk encryption is on", "off" for "... is off"
// (tested first), else unknown; case does not matter.
DiskEncryptionState diskEncryptionState(const std::string& statusOutput);

inline constexpr const char* diskEncryptionOnText = "Disk encryption is On.";
inline constexpr const char* diskEncryptionOffText = "Disk encryption is Off.";

}  // namespace kavro
