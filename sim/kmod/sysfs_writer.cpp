/*
 * Builds and takes down a plain-file imitation of sysfs under a simulated root: real files sit
 * below sys/devices, and the class, block and bus directories hold relative symlinks to them. The
 * public show functions compose small helpers that return 0 or a negative errno, and a chain of rc
 * checks stops at the first failure, leaving what was already written. A controller's files must
 * exist before its subsystem, whose identity may be copied from them. The hide functions ignore
 * errors and missing paths, so they can also clear a half-made or absent entry. No state is kept
 * in memory beyond constant patterns; paths are derived again from the index, instance or nsid.
 */
#include "sim/kmod/sysfs_writer.h"

#include "sim/kmod/drives/drive_slot_port.h"
#include "sim/kmod/drives/emulated_nvme_drive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <regex>
#include <system_error>

namespace fs = std::filesystem;

namespace sysfs_writer {
namespace {

// The port above the drive and the drive's function, relative to /sys: each drive sits in a slot
// of its own.
std::string port_rel(const EmulatedNvmeDrive& d) { return "devices/pci0000:00/" + drive_slot_port_address(d.config().index); }
std::string pci_rel(const EmulatedNvmeDrive& d) { return port_rel(d) + "/" + d.address(); }
// Begins with /sys/, so callers put the root straight in front of it, while pci_rel is for link
// targets that climb to /sys by themselves.
std::string pci_dir(const EmulatedNvmeDrive& d) { return "/sys/" + pci_rel(d); }

// Makes the parent directories first, so writing the first attribute also creates the object's
// directory. An error in making them is not reported on its own: the open then fails and the
// result is -EIO.
int attr(const std::string& path, const std::string& text) {
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text << '\n';
    return f.good() ? 0 : -EIO;
}

// Written raw, without the newline attr() adds, as these are binary images. Parent directories are
// not made here, so an attr() into the same directory has to come first.
int bytes(const std::string& path, const std::vector<uint8_t>& data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    return f.good() ? 0 : -EIO;
}

// The target is stored as given and resolved from the directory holding the link, so the number of
// ".." must match the depth of `path`. An old link is removed first because create_symlink fails
// on an existing name; that makes showing an entry twice harmless. The result is that of
// create_symlink, which resets ec.
int link(const std::string& target, const std::string& path) {
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    fs::remove(path, ec);
    fs::create_symlink(target, path, ec);
    return ec ? -ec.value() : 0;
}

// remove_all does not follow symlinks: given a class or block link it deletes the link and leaves
// the directory it points to. A missing path is no error.
void remove(const std::string& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
}

// The attributes a controller and its subsystem share.
int identity(const std::string& dir, const EmulatedNvmeDrive& d) {
    int rc = attr(dir + "/subsysnqn", d.nqn());
    if (rc == 0) rc = attr(dir + "/model", d.config().model);
    if (rc == 0) rc = attr(dir + "/serial", d.config().serial);
    if (rc == 0) rc = attr(dir + "/firmware_rev", d.config().firmware);
    return rc;
}

// Serves both drivers' PCI controllers. `dir` must lie exactly two levels below the PCI function,
// as in <function>/nvme/nvme0 or <function>/qv/qpd0, because the device link climbs "../.." to
// reach it.
int controller(const std::string& dir, const EmulatedNvmeDrive& d) {
    int rc = identity(dir, d);
    if (rc == 0) rc = attr(dir + "/address", d.address());
    if (rc == 0) rc = attr(dir + "/transport", "pcie");
    if (rc == 0) rc = attr(dir + "/state", "live");
    if (rc == 0) rc = link("../..", dir + "/device");
    return rc;
}

// Namespace `name` of controller `rel` (relative to /sys) with its block-device links.
int namespace_entry(const std::string& root, const EmulatedNvmeDrive& d, const std::string& rel, const std::string& name,
                    const std::string& minor) {
    const std::string ns = root + "/sys/" + rel + "/" + name;
    int rc = attr(ns + "/nsid", std::to_string(d.config().nsid));
    if (rc == 0) rc = attr(ns + "/wwid", d.wwid());
    // The size is given in 512-byte sectors whatever the logical block size: 1000 blocks with
    // lba_shift 12 give 1000 << 3 = 8000. lba_shift must be at least 9, since a negative shift is
    // undefined.
    if (rc == 0) rc = attr(ns + "/size", std::to_string(d.config().blocks << (d.config().lba_shift - 9)));
    if (rc == 0) rc = attr(ns + "/dev", "259:" + minor);
    if (rc == 0) rc = attr(ns + "/queue/rotational", d.config().rotational ? "1" : "0");
    if (rc == 0) rc = link("..", ns + "/device");
    // /sys/block is one level below /sys and /sys/dev/block two, hence one ".." here and two in
    // the next link.
    if (rc == 0) rc = link("../" + rel + "/" + name, root + "/sys/block/" + name);
    if (rc == 0) rc = link("../../" + rel + "/" + name, root + "/sys/dev/block/259:" + minor);
    return rc;
}

// Controller `rel` in the nvme class and subsystem nvme-subsys<n> holding it, named by `id`'s attributes.
int class_and_subsystem(const std::string& root, const std::string& n, const std::string& rel,
                        const std::string& id_dir) {
    int rc = link("../../" + rel, root + "/sys/class/nvme/nvme" + n);
    const std::string subsys = root + "/sys/devices/virtual/nvme-subsystem/nvme-subsys" + n;
    // The subsystem's identity is copied from files in `id_dir`, so that one routine serves PCI
    // and fabric controllers alike. The four files must already be there, or copy_file's error
    // becomes the result.
    for (const char* a : {"/subsysnqn", "/model", "/serial", "/firmware_rev"}) {
        std::error_code ec;
        fs::create_directories(subsys, ec);
        if (rc == 0) {
            fs::copy_file(id_dir + a, subsys + a, fs::copy_options::overwrite_existing, ec);
            if (ec) rc = -ec.value();
        }
    }
    // The link sits in devices/virtual/nvme-subsystem/nvme-subsys<n>, four levels below /sys,
    // hence the four steps up.
    if (rc == 0) rc = link("../../../../" + rel, subsys + "/nvme" + n);
    if (rc == 0)
        rc = link("../../devices/virtual/nvme-subsystem/nvme-subsys" + n, root + "/sys/class/nvme-subsystem/nvme-subsys" + n);
    return rc;
}

// Namespace nvme<N>n1 of controller `rel` (relative to /sys), its block-device links, and subsystem
// nvme-subsys<N> holding the controller.
int namespace_and_subsystem(const std::string& root, const EmulatedNvmeDrive& d, const std::string& rel) {
    // The drive's index serves as controller, subsystem and block minor number at once, so two
    // drives shown together need different indexes.
    const std::string n = std::to_string(d.config().index);
    int rc = namespace_entry(root, d, rel, "nvme" + n + "n1", n);
    if (rc == 0) rc = class_and_subsystem(root, n, rel, root + "/sys/" + rel);
    return rc;
}

std::string fabric_rel(int index) { return "devices/virtual/nvme-fabrics/ctl/nvme" + std::to_string(index); }

// Distinct minors: namespace 1 keeps the controller's number, as the emulated drives have it.
std::string fabric_minor(int index, uint32_t nsid) {
    // Controller 2 gives namespace 1 the minor 2 and namespace 3 the minor 4096 + 512 + 3 = 4611.
    // Each controller has a span of 256 numbers, so minors stay distinct for nsids up to 255 and
    // indexes below 4096.
    return std::to_string(nsid == 1 ? index : 4096 + index * 256 + static_cast<int>(nsid));
}

// A binding is two links, from the function to its driver and from the driver's directory back to
// the function under its PCI address. unbind_driver() has to remove both.
int bind_driver(const std::string& root, const EmulatedNvmeDrive& d, const std::string& driver) {
    int rc = link("../../../../bus/pci/drivers/" + driver, root + pci_dir(d) + "/driver");
    if (rc == 0) rc = link("../../../../" + pci_rel(d), root + "/sys/bus/pci/drivers/" + driver + "/" + d.address());
    return rc;
}

void unbind_driver(const std::string& root, const EmulatedNvmeDrive& d, const std::string& driver) {
    remove(root + pci_dir(d) + "/driver");
    remove(root + "/sys/bus/pci/drivers/" + driver + "/" + d.address());
}

// Must run before the function's own files count as complete: the port's directory is the parent
// of the function's. The class attribute goes first and creates the directory that bytes() needs
// for config.
int write_slot_port(const std::string& root, const EmulatedNvmeDrive& d) {
    const std::string port = drive_slot_port_address(d.config().index);
    const std::string dir = root + "/sys/" + port_rel(d);
    // A plain file: what the daemon writes to the indicators stays there to be read back.
    int rc = attr(dir + "/class", "0x060400");
    if (rc == 0) rc = attr(dir + "/numa_node", std::to_string(d.config().numa_node));
    if (rc == 0) rc = attr(dir + "/vendor", "0x1b96");
    if (rc == 0) rc = bytes(dir + "/config", drive_slot_port_config(d.config().index, d.config().npem_port));
    if (rc == 0) rc = link("../../../" + port_rel(d), root + "/sys/bus/pci/devices/" + port);
    return rc;
}

}  // namespace

// Leaves the function without a driver link; show_nvme() or show_qv() adds that later through
// bind_driver().
int write_pci_function(const std::string& root, const EmulatedNvmeDrive& d) {
    const std::string dir = root + pci_dir(d);
    int rc = write_slot_port(root, d);
    if (rc == 0) rc = attr(dir + "/class", "0x010802");
    if (rc == 0) rc = attr(dir + "/numa_node", std::to_string(d.config().numa_node));
    if (rc == 0) rc = attr(dir + "/vendor", "0x1b96");
    if (rc == 0) rc = bytes(dir + "/config", d.pci_config());
    if (rc == 0) rc = bytes(dir + "/resource0", d.register_page());
    if (rc == 0) rc = link("../../../" + pci_rel(d), root + "/sys/bus/pci/devices/" + d.address());
    return rc;
}

void clear_bindings(const std::string& root) {
    std::error_code ec;
    for (const char* driver : {"nvme", "qorin-nvme"}) {
        // With the error-code overload a missing driver directory gives an empty range, so a first
        // run on a new root passes through. The bind and unbind entries are kept, as they are the
        // driver's control files and not bindings.
        for (const auto& e : fs::directory_iterator(root + "/sys/bus/pci/drivers/" + driver, ec)) {
            const std::string name = e.path().filename().string();
            if (name != "bind" && name != "unbind") remove(e.path().string());
        }
    }
    for (const char* dir : {"/sys/class/qv", "/sys/class/qv-subsystem", "/sys/devices/virtual/qv-subsystem"})
        remove(root + dir);
    static const std::regex qpd("qpd[0-9]+");
    for (const auto& e : fs::directory_iterator(root + "/dev", ec)) {
        // The whole name has to match, so qpd0 goes while qpd0n1 stays, and a regular file called
        // qpd0 is left alone because it is no socket.
        if (e.is_socket(ec) && std::regex_match(e.path().filename().string(), qpd)) remove(e.path().string());
    }
}

// hide_nvme() also deletes the function's driver link, whichever driver it names. The qv directory
// is removed as a whole because hide_qv() would need the instance number, which is not passed in
// here.
void clear_drive(const std::string& root, const EmulatedNvmeDrive& d) {
    hide_nvme(root, d);
    remove(root + pci_dir(d) + "/qv");
}

int write_driver(const std::string& root, const std::string& driver) {
    const std::string dir = root + "/sys/bus/pci/drivers/" + driver;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return -ec.value();
    for (const char* f : {"/bind", "/unbind"}) {
        const std::string path = dir + f;
        struct stat st{};
        // lstat looks at the entry itself, so a symlink to a FIFO is replaced too. A FIFO already
        // there is kept, and processes that have it open go on sharing it with those that open it
        // by name.
        if (::lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) continue;
        fs::remove(path, ec);
        if (::mkfifo(path.c_str(), 0200) != 0) return -errno;
    }
    return 0;
}

int open_attribute_fifo(const std::string& path) {
    // A write-only mode would keep a stand-in without root from opening it to read; the owner may
    // open it while it is 0600, and the mode a writer sees is set again once the stand-in holds it.
    if (::chmod(path.c_str(), 0600) != 0) return -errno;
    // On Linux, opening a FIFO for reading and writing succeeds without waiting for a peer.
    // O_NONBLOCK makes a read of the empty FIFO fail with EAGAIN instead of blocking the reader.
    const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -errno;
    if (::fchmod(fd, 0200) != 0) {
        // Saved before close(), which may change errno.
        const int rc = -errno;
        ::close(fd);
        return rc;
    }
    return fd;
}

// Only the two control files go; the directory and any address links in it stay.
void remove_driver_files(const std::string& root, const std::string& driver) {
    const std::string dir = root + "/sys/bus/pci/drivers/" + driver;
    remove(dir + "/bind");
    remove(dir + "/unbind");
}

// The controller comes first because the subsystem copies its identity files, and the driver links
// come last, so a bound function already has its class entries. After a failure hide_nvme() clears
// the pieces that were written.
int show_nvme(const std::string& root, const EmulatedNvmeDrive& d) {
    const std::string n = std::to_string(d.config().index);
    const std::string rel = pci_rel(d) + "/nvme/nvme" + n;
    const std::string ctrl = root + "/sys/" + rel;
    int rc = controller(ctrl, d);
    if (rc == 0) rc = namespace_and_subsystem(root, d, rel);
    if (rc == 0) rc = bind_driver(root, d, "nvme");
    return rc;
}

// Links from outside are removed before the nvme directory they lead to, so that a reader walking
// the classes is not left with dangling links for longer than needed.
void hide_nvme(const std::string& root, const EmulatedNvmeDrive& d) {
    const std::string n = std::to_string(d.config().index);
    unbind_driver(root, d, "nvme");
    remove(root + "/sys/class/nvme-subsystem/nvme-subsys" + n);
    remove(root + "/sys/devices/virtual/nvme-subsystem/nvme-subsys" + n);
    remove(root + "/sys/dev/block/259:" + n);
    remove(root + "/sys/block/nvme" + n + "n1");
    remove(root + "/sys/class/nvme/nvme" + n);
    remove(root + pci_dir(d) + "/nvme");
}

// The instance is numbered apart from the drive's index: drive 0 shown as instance 3 becomes qpd3
// below drive 0's function. No namespace or block entries are made here, and the subsystem's
// identity is written directly from the drive instead of being copied.
int show_qv(const std::string& root, const EmulatedNvmeDrive& d, int instance) {
    const std::string n = std::to_string(instance);
    const std::string rel = pci_rel(d) + "/qv/qpd" + n;
    int rc = controller(root + "/sys/" + rel, d);
    if (rc == 0) rc = link("../../" + rel, root + "/sys/class/qv/qpd" + n);
    const std::string subsys = root + "/sys/devices/virtual/qv-subsystem/qv-subsys" + n;
    if (rc == 0) rc = identity(subsys, d);
    if (rc == 0) rc = link("../../../../" + rel, subsys + "/qpd" + n);
    if (rc == 0) rc = link("../../devices/virtual/qv-subsystem/qv-subsys" + n, root + "/sys/class/qv-subsystem/qv-subsys" + n);
    if (rc == 0) rc = bind_driver(root, d, "qorin-nvme");
    return rc;
}

// `instance` must be the one given to show_qv(). With another number the qv directory would still
// go, but the class links and the subsystem of the real instance would remain.
void hide_qv(const std::string& root, const EmulatedNvmeDrive& d, int instance) {
    const std::string n = std::to_string(instance);
    unbind_driver(root, d, "qorin-nvme");
    remove(root + "/sys/class/qv-subsystem/qv-subsys" + n);
    remove(root + "/sys/devices/virtual/qv-subsystem/qv-subsys" + n);
    remove(root + "/sys/class/qv/qpd" + n);
    remove(root + pci_dir(d) + "/qv");
}

int show_fabric_controller(const std::string& root, const FabricController& c) {
    const std::string n = std::to_string(c.index);
    const std::string rel = fabric_rel(c.index);
    const std::string ctrl = root + "/sys/" + rel;
    int rc = attr(ctrl + "/subsysnqn", c.subsysnqn);
    if (rc == 0) rc = attr(ctrl + "/model", c.model);
    if (rc == 0) rc = attr(ctrl + "/serial", c.serial);
    if (rc == 0) rc = attr(ctrl + "/firmware_rev", c.firmware);
    if (rc == 0) rc = attr(ctrl + "/address", c.address);
    if (rc == 0) rc = attr(ctrl + "/transport", c.transport);
    if (rc == 0) rc = attr(ctrl + "/state", c.state);
    if (rc == 0) rc = attr(ctrl + "/numa_node", "-1");
    // Optional attributes get no file at all when unset, so a reader sees them as absent and not
    // as empty.
    if (rc == 0 && !c.hostnqn.empty()) rc = attr(ctrl + "/hostnqn", c.hostnqn);
    if (rc == 0 && !c.hostid.empty()) rc = attr(ctrl + "/hostid", c.hostid);
    if (rc == 0 && c.cntlid >= 0) rc = attr(ctrl + "/cntlid", std::to_string(c.cntlid));
    // Write-only in the kernel; a write asks for a namespace rescan, which has nothing to find here.
    if (rc == 0) rc = attr(ctrl + "/rescan_controller", "");
    if (rc == 0) rc = class_and_subsystem(root, n, rel, ctrl);
    return rc;
}

// Call this only while the controller is shown: attr() creates missing directories, so a late call
// would bring back a controller directory holding nothing but a state file.
int set_fabric_state(const std::string& root, int index, const std::string& state) {
    return attr(root + "/sys/" + fabric_rel(index) + "/state", state);
}

// The name and minor come from the `index` argument, the controller's number, and not from the
// index in the namespace's own config. Controller 7 with nsid 2 gives nvme7n2 and minor 4096 +
// 1792 + 2 = 5890.
int show_fabric_namespace(const std::string& root, int index, const EmulatedNvmeDrive& ns) {
    const uint32_t nsid = ns.config().nsid;
    return namespace_entry(root, ns, fabric_rel(index), "nvme" + std::to_string(index) + "n" + std::to_string(nsid),
                           fabric_minor(index, nsid));
}

// Derives name and minor the same way as show_fabric_namespace(); the two must change together or
// links are left behind.
void hide_fabric_namespace(const std::string& root, int index, uint32_t nsid) {
    const std::string name = "nvme" + std::to_string(index) + "n" + std::to_string(nsid);
    remove(root + "/sys/dev/block/259:" + fabric_minor(index, nsid));
    remove(root + "/sys/block/" + name);
    remove(root + "/sys/" + fabric_rel(index) + "/" + name);
}

void hide_fabric_controller(const std::string& root, int index) {
    const std::string n = std::to_string(index);
    const std::string ctrl = root + "/sys/" + fabric_rel(index);
    std::error_code ec;
    static const std::regex ns("nvme[0-9]+n([0-9]+)");
    std::vector<uint32_t> nsids;
    // The namespaces are found from the directory itself, so the caller need not know them. The
    // nsids are collected before anything is hidden, because hiding deletes entries of the
    // directory being read.
    for (const auto& e : fs::directory_iterator(ctrl, ec)) {
        std::smatch m;
        const std::string name = e.path().filename().string();
        if (std::regex_match(name, m, ns)) nsids.push_back(static_cast<uint32_t>(std::stoul(m[1].str())));
    }
    // Removing the controller's directory alone would not do: each namespace also has links in
    // /sys/block and /sys/dev/block.
    for (uint32_t nsid : nsids) hide_fabric_namespace(root, index, nsid);
    remove(root + "/sys/class/nvme-subsystem/nvme-subsys" + n);
    remove(root + "/sys/devices/virtual/nvme-subsystem/nvme-subsys" + n);
    remove(root + "/sys/class/nvme/nvme" + n);
    remove(ctrl);
}

std::string fabric_controller_dir(const std::string& root, int index) { return root + "/sys/" + fabric_rel(index); }

// Host NQN, host ID and cntlid keep their defaults and so are not shown, and the state is "live".
// The drive's index becomes the controller's number.
int show_fabric(const std::string& root, const EmulatedNvmeDrive& d) {
    FabricController c;
    c.index = d.config().index;
    c.subsysnqn = d.nqn();
    c.model = d.config().model;
    c.serial = d.config().serial;
    c.firmware = d.config().firmware;
    c.transport = d.config().fabric_transport;
    c.address = d.config().fabric_address;
    int rc = show_fabric_controller(root, c);
    if (rc == 0) rc = show_fabric_namespace(root, c.index, d);
    return rc;
}

// Takes the function's directory with whatever is bound inside it, but not the links in the class,
// block and driver directories; those need hide_nvme() or hide_qv().
void remove_pci_function(const std::string& root, const EmulatedNvmeDrive& d) {
    remove(root + "/sys/bus/pci/devices/" + d.address());
    remove(root + pci_dir(d));
}

}  // namespace sysfs_writer
