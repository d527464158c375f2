/*
 * Checks two kinds of device path helper. The name and safety checks work on the text alone and
 * run without a machine root. The realpath lookup needs real files and links, so its test builds
 * them in a fixture machine root and expects answers as paths inside that root, or an empty string
 * on failure.
 */
#include "common/storage/device_path.h"
#include "common/base/qorin_os_realpath.h"

#include "tests/common/fixture_machine_root.h"

#include <gtest/gtest.h>

namespace {

TEST(DevicePath, DeviceNameIsTheLastComponent) {
    // Trailing slashes go before the last component is taken, so "/dev/disk/by-id/x/" gives "x",
    // while slashes alone collapse to "/".
    const std::pair<std::string, std::string> cases[] = {
        {"/dev/sda", "sda"}, {"sda", "sda"}, {"/dev/disk/by-id/x/", "x"}, {"", ""}, {"/", "/"}, {"//", "/"},
    };
    for (const auto& [path, name] : cases) EXPECT_EQ(qorin_os_device_name(path), name) << path;
}

TEST(DevicePath, SafePathsAreDevPathsOfNameCharacters) {
    for (const char* ok : {"/dev/sda", "/dev/nvme0n1p2", "/dev/disk/by-id/nvme-Vendor_X_1234:5.6+x@y",
                           "/dev/disk/by-partuuid/0a1b-2c", "/dev/-"})
        EXPECT_TRUE(qorin_os_is_safe_device_path(ok)) << ok;
    for (const char* bad : {"/dev/", "/dev", "dev/sda", "/tmp/sda", "/dev/../etc/shadow", "/dev/./sda", "/dev//sda",
                            "/dev/sda/", "/dev/sd a", "/dev/sda;x", "/dev/$x", "/dev/sd\tb", "/dev/é"})
        EXPECT_FALSE(qorin_os_is_safe_device_path(bad)) << bad;
}

TEST(QorinOsRealpath, ResolvesLinksInsideTheMachineOnly) {
    FixtureMachineRoot root;
    root.write("/dev/sda", "");
    root.symlink("../../sda", "/dev/disk/by-id/scsi-1");
    root.symlink("/etc", "/dev/disk/by-id/outside");
    EXPECT_EQ(qorin_os_get_realpath("/dev/disk/by-id/scsi-1"), "/dev/sda");
    EXPECT_EQ(qorin_os_get_realpath("/dev/disk/../sda"), "/dev/sda");
    EXPECT_EQ(qorin_os_get_realpath("/dev/missing"), "");
    EXPECT_EQ(qorin_os_get_realpath("/dev/disk/by-id/outside"), "") << "a link out of the machine";
    EXPECT_EQ(qorin_os_get_realpath(""), "");
    EXPECT_EQ(qorin_os_get_realpath("/"), "/");

    // With an empty root, paths are the host's own. The two answers are compared with each other
    // because the fixture's directory may itself lie behind a link, and the last check rules out
    // two equal empty strings.
    qorin_set_platform_root("");
    EXPECT_EQ(qorin_os_get_realpath(root.path("/dev/disk/by-id/scsi-1")), qorin_os_get_realpath(root.path("/dev/sda")));
    EXPECT_NE(qorin_os_get_realpath(root.path("/dev/sda")), "");
}

}  // namespace
