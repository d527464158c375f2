/*
 * Builds a fake /sys and /dev below a root directory out of plain files and relative symlinks, and
 * answers udev queries about the nodes from a map. Each add method writes the files first and then
 * records the node's properties, apart from the plain device, which is recorded first. The
 * constructor registers a static lookup function with the platform layer and the destructor
 * removes it, so a later tree would take over from an earlier one. Paths passed around are machine
 * paths; the root is put in front only when a file is touched.
 */
#include "tests/support/block_device_tree.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace fs = std::filesystem;

namespace {

// Guards s_tree. The destructor takes it too, so a lookup under way on another thread ends before
// the map is destroyed.
std::mutex s_mutex;
// The registered lookup is a static function without an object argument, so it finds the live tree
// here.
BlockDeviceTree* s_tree = nullptr;

// Host 0 gives a path ending in /ata1/host0/target0:0:0/0:0:0:0: the ata number is one higher than
// the host number.
std::string scsi_dir(int host) {
    const std::string addr = std::to_string(host) + ":0:0:0";
    return "/sys/devices/pci0000:00/0000:00:17.0/ata" + std::to_string(host + 1) + "/host" + std::to_string(host) +
           "/target" + std::to_string(host) + ":0:0/" + addr;
}

}  // namespace

BlockDeviceTree::BlockDeviceTree(std::string root_) : root(std::move(root_)) {
    std::lock_guard<std::mutex> g(s_mutex);
    s_tree = this;
    qorin_os_set_udev_block_lookup(&BlockDeviceTree::lookup);
}

BlockDeviceTree::~BlockDeviceTree() {
    std::lock_guard<std::mutex> g(s_mutex);
    qorin_os_set_udev_block_lookup(nullptr);
    s_tree = nullptr;
}

// `real` has to be the machine path used as key, such as /dev/sda, without the root; an unknown
// node gives -ENODEV and leaves `props` alone.
int BlockDeviceTree::lookup(const std::string& real, qorin_udev_block_props& props) {
    std::lock_guard<std::mutex> g(s_mutex);
    if (s_tree == nullptr) return -ENODEV;
    auto it = s_tree->udev.find(real);
    if (it == s_tree->udev.end()) return -ENODEV;
    props = it->second;
    return 0;
}

bool BlockDeviceTree::write(const std::string& abs, const std::string& content) const {
    std::error_code ec;
    // The error code is not checked because a missing directory makes the open below fail, which
    // the result reports.
    fs::create_directories(fs::path(root + abs).parent_path(), ec);
    std::ofstream f(root + abs, std::ios::binary | std::ios::trunc);
    f << content;
    return f.good();
}

bool BlockDeviceTree::link(const std::string& target_abs, const std::string& abs) const {
    const fs::path at(abs);
    std::error_code ec;
    fs::create_directories(root + at.parent_path().string(), ec);
    // create_symlink fails on an existing name, so the old link goes first. This lets a link be
    // set again with another target.
    fs::remove(root + abs, ec);
    // The target is made relative so that it resolves inside the root; an absolute one would lead
    // to the host's own /sys or /dev. For /sys/block/sda it becomes ../devices/ and so on.
    fs::create_symlink(fs::path(target_abs).lexically_relative(at.parent_path()), root + abs, ec);
    return !ec;
}

bool BlockDeviceTree::node(const std::string& abs, uint64_t bytes) const {
    std::error_code ec;
    fs::create_directories(fs::path(root + abs).parent_path(), ec);
    // Without O_TRUNC, a node that is added again keeps its data up to the new size.
    const int fd = ::open((root + abs).c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // Sets the length without writing data, so a large disk takes up hardly any space.
    const bool ok = ::ftruncate(fd, static_cast<off_t>(bytes)) == 0;
    ::close(fd);
    return ok;
}

bool BlockDeviceTree::add_scsi_disk(const ScsiDisk& d) {
    const std::string dev = scsi_dir(d.host);
    const std::string addr = std::to_string(d.host) + ":0:0:0";
    const std::string disk = dev + "/block/" + d.name;
    // The chain stops at the first failure, leaving later entries unmade. Sizes are in 512-byte
    // sectors: the default 1 GiB is written as 2097152.
    bool ok = write(dev + "/wwid", d.wwid + "\n") && write(dev + "/model", d.model + "\n") &&
              write(dev + "/scsi_disk/" + addr + "/cache_type", d.cache_type + "\n") &&
              write(disk + "/size", std::to_string(d.bytes / 512) + "\n") &&
              write(disk + "/queue/rotational", d.rotational ? "1\n" : "0\n") &&
              write(disk + "/queue/write_zeroes_max_bytes", std::to_string(d.write_zeroes_max) + "\n") &&
              write(disk + "/queue/discard_max_bytes", std::to_string(d.discard_max) + "\n") &&
              link(dev, disk + "/device") && link(disk, "/sys/block/" + d.name) &&
              link(disk, "/sys/class/block/" + d.name) && node("/dev/" + d.name, d.bytes);
    qorin_udev_block_props props;
    props.devtype = "disk";
    udev["/dev/" + d.name] = props;
    return ok;
}

bool BlockDeviceTree::add_partition(const std::string& disk, int number, const std::string& uuid, uint64_t bytes) {
    const std::string name = disk + std::to_string(number);
    // Reads the link made by add_scsi_disk, so the disk has to be added first; this overload
    // throws when the link is absent.
    const fs::path disk_dir = fs::read_symlink(root + "/sys/block/" + disk);
    // Joining the relative target to /sys/block and normalising it gives the disk's path under
    // /sys/devices, and the partition becomes a directory inside it, as in .../block/sda/sda1.
    const std::string part = (fs::path("/sys/block") / disk_dir).lexically_normal().string() + "/" + name;
    bool ok = write(part + "/size", std::to_string(bytes / 512) + "\n") &&
              write(part + "/partition", std::to_string(number) + "\n") &&
              link(part, "/sys/class/block/" + name) && node("/dev/" + name, bytes) &&
              link("/dev/" + name, "/dev/disk/by-partuuid/" + uuid);
    qorin_udev_block_props props;
    props.devtype = "partition";
    props.part_uuid = uuid;
    props.part_size = std::to_string(bytes / 512);
    props.has_parent = true;
    props.parent_devnode = "/dev/" + disk;
    udev["/dev/" + name] = props;
    return ok;
}

bool BlockDeviceTree::add_plain_device(const std::string& path, uint64_t bytes) {
    qorin_udev_block_props props;
    props.devtype = "disk";
    udev[path] = props;
    return node(path, bytes);
}

std::string BlockDeviceTree::cache_type(const std::string& disk) const {
    std::error_code ec;
    // Resolving the device link ends at the SCSI device directory, whose name is the address
    // (0:0:0:0 for host 0) that also names the scsi_disk entry. If it cannot be resolved, the
    // result is an empty string.
    const std::string addr = fs::canonical(root + "/sys/block/" + disk + "/device", ec).filename().string();
    std::ifstream in(root + "/sys/block/" + disk + "/device/scsi_disk/" + addr + "/cache_type");
    // sysfs takes each write whole; a regular file keeps the tail of a longer earlier text.
    std::string line;
    std::getline(in, line);
    return line;
}

// Calling this again for the same member overwrites its texts, which is how a test moves it from
// one state to another.
bool BlockDeviceTree::set_md_member(const std::string& number, const std::string& member, const std::string& state,
                                    const std::string& recovery_start) {
    const std::string md = "/sys/devices/virtual/block/md" + number;
    const std::string dir = md + "/md/dev-" + member;
    return write(md + "/slaves/" + member, "") && write(dir + "/state", state + "\n") &&
           write(dir + "/recovery_start", recovery_start + "\n") && write(md + "/md/array_state", "clean\n");
}

// The array's own directory and array_state stay, and removing an absent member is no error.
void BlockDeviceTree::remove_md_member(const std::string& number, const std::string& member) {
    const std::string md = "/sys/devices/virtual/block/md" + number;
    std::error_code ec;
    fs::remove_all(root + md + "/slaves/" + member, ec);
    fs::remove_all(root + md + "/md/dev-" + member, ec);
}
