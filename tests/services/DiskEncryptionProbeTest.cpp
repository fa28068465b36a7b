// The disk encryption probe on fake sysfs trees (a plain partition, LUKS,
// LVM on LUKS) and, where sysfs cannot tell, on a stand-in lsblk.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "services/startup/DiskEncryptionProbe.h"
#include "support/TemporaryDirectory.h"

namespace kavro::test {
namespace {

class DiskEncryptionProbeTest : public ::testing::Test {
  protected:
    // A block device under sys/devices with its number link in sys/dev/block.
    void device(const std::string& name, int major, int minor, const std::string& dmUUID = "",
                const std::vector<std::string>& slaves = {}) {
        const std::string path = "sys/devices/virtual/block/" + name;
        root.write(path + "/dev", std::to_string(major) + ":" + std::to_string(minor) + "\n");
        if (!dmUUID.empty()) {
            root.write(path + "/dm/uuid", dmUUID + "\n");
            root.write(path + "/dm/name", name + "-mapped\n");
        }
        ::mkdir(root.file(path + "/slaves").c_str(), 0755);
        for (const auto& slave : slaves) {
            ::symlink(("../../" + slave).c_str(), root.file(path + "/slaves/" + slave).c_str());
        }
        ::mkdir(root.file("sys/dev").c_str(), 0755);
        ::mkdir(root.file("sys/dev/block").c_str(), 0755);
        ::symlink(("../../devices/virtual/block/" + name).c_str(),
                  root.file("sys/dev/block/" + std::to_string(major) + ":" + std::to_string(minor)).c_str());
    }
    DiskEncryptionProbe probe(int major, int minor) {
        DiskEncryptionProbe p;
        p.sysfsRoot = root.file("sys");
        p.rootDevice = makedev(major, minor);
        p.lsblk = root.file("bin/lsblk");
        p.lsblkTimeoutSeconds = 2;
        return p;
    }
    void lsblk(const std::string& script) {
        root.write("bin/lsblk", "#!/bin/sh\n" + script);
        ::chmod(root.file("bin/lsblk").c_str(), 0755);
    }

    TemporaryDirectory root;
};

TEST_F(DiskEncryptionProbeTest, SysfsAnswersForEachLayout) {
    device("sda2", 8, 2);
    device("dm-0", 253, 0, "CRYPT-LUKS2-0f1e2d3c-root", {"sda2"});
    device("dm-1", 253, 1, "LVM-Yb2xQ", {"dm-0"});
    device("dm-2", 253, 2, "LVM-Zc3yR", {"sda2"});
    struct Case {
        int major, minor;
        const char* output;
        DiskEncryptionState state;
    };
    const Case cases[] = {
        {8, 2, "status=0 output=Disk encryption is Off. | root=sda2 source=sysfs", DiskEncryptionState::off},
        {253, 0, "status=0 output=Disk encryption is On. | root=dm-0-mapped crypt=dm-0-mapped source=sysfs",
         DiskEncryptionState::on},
        {253, 1, "status=0 output=Disk encryption is On. | root=dm-1-mapped crypt=dm-0-mapped source=sysfs",
         DiskEncryptionState::on},
        {253, 2, "status=0 output=Disk encryption is Off. | root=dm-2-mapped source=sysfs",
         DiskEncryptionState::off},
    };
    for (const auto& c : cases) {
        const std::string output = probe(c.major, c.minor).statusOutput();
        EXPECT_EQ(output, c.output);
        EXPECT_EQ(diskEncryptionState(output), c.state) << output;
    }
}

TEST_F(DiskEncryptionProbeTest, LsblkDecidesWhenSysfsCannotAndUnknownOtherwise) {
    // Major 0: a file system without one block device (btrfs subvolume, overlay).
    lsblk(
        "echo '{\"blockdevices\": [{\"name\": \"root\", \"type\": \"crypt\", \"mountpoint\": \"/\", "
        "\"children\": [{\"name\": \"nvme0n1p3\", \"type\": \"part\", \"mountpoint\": null}]}]}'\n");
    std::string output = probe(0, 31).statusOutput();
    EXPECT_EQ(output, "status=0 output=Disk encryption is On. | root=root crypt=root source=lsblk");
    lsblk(
        "echo '{\"blockdevices\": [{\"name\": \"vg-root\", \"type\": \"lvm\", \"mountpoints\": [\"/\"], "
        "\"children\": [{\"name\": \"sda3\", \"type\": \"part\"}]}]}'\n");
    EXPECT_EQ(diskEncryptionState(probe(0, 31).statusOutput()), DiskEncryptionState::off);

    struct Case {
        std::string script;  // none: no lsblk at all
        std::string output;
    };
    const Case unknown[] = {
        {"echo '{\"blockdevices\": [{\"name\": \"sdb\", \"type\": \"disk\", \"mountpoint\": \"/mnt\"}]}'\n",
         "status=0 output=root file system device not found | source=lsblk"},
        {"echo 'lsblk: failed to access sysfs directory' >&2\necho second line >&2\nexit 32\n",
         "status=32 output=lsblk: failed to access sysfs directory | second line"},
        {"exec sleep 30\n", "status=124 output=timeout after 2.0s"},
        {"", ""},
    };
    for (const auto& c : unknown) {
        if (c.script.empty()) {
            ::unlink(root.file("bin/lsblk").c_str());
        } else {
            lsblk(c.script);
        }
        output = probe(0, 31).statusOutput();
        if (c.output.empty()) {
            EXPECT_EQ(output.rfind("probe_failed=", 0), 0u) << output;
        } else {
            EXPECT_EQ(output, c.output);
        }
        EXPECT_EQ(diskEncryptionState(output), DiskEncryptionState::unknown) << output;
    }
}

TEST(DiskEncryptionState, WordsInAnyCaseAndOffFirst) {
    EXPECT_EQ(diskEncryptionState("status=0 output=DISK ENCRYPTION IS OFF."), DiskEncryptionState::off);
    EXPECT_EQ(diskEncryptionState("status=0 output=disk encryption is on."), DiskEncryptionState::on);
    EXPECT_EQ(diskEncryptionState("Disk encryption is Off. Disk encryption is On after restart."),
              DiskEncryptionState::off);
    EXPECT_EQ(diskEncryptionState("probe_failed=No such file or directory"), DiskEncryptionState::unknown);
}

}  // namespace
}  // namespace kavro::test
