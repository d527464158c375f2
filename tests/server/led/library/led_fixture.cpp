/*
 * Builds a make-believe machine for the LED library's tests, as sysfs and /dev files under a
 * private root, and plays the hardware behind it: SES enclosures, SMP targets, a BMC and the AMD
 * enclosure buffer. Each fake installs its function table in a global pointer of the library when
 * constructed and restores the previous one when destroyed. The callbacks get only a descriptor,
 * so they find the live fake through a file-level pointer, and most work out the device from the
 * path behind the descriptor. They record what the library sent and then answer from state the
 * test can change at any time. Only one fake of a kind may be alive at once.
 */
#include "tests/server/led/library/led_fixture.h"

#include "common/base/platform_root.h"

#include <gtest/gtest.h>
#include <scsi/sg_lib.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

// Formats like a sysfs attribute, padded with zeros and ending in a newline: hex(0x97, 4) gives
// "0x0097\n". The widest use, 16 digits, fits the buffer.
std::string hex(uint64_t v, int width) {
    char buf[32];
    snprintf(buf, sizeof(buf), "0x%0*llx\n", width, static_cast<unsigned long long>(v));
    return buf;
}

// The machine path that descriptor `fd` names, or "" for a node that is gone or outside the root.
std::string node_of(int fd) {
    char link[PATH_MAX];
    std::string proc = "/proc/self/fd/" + std::to_string(fd);
    // readlink adds no terminator, so one byte is held back for it.
    ssize_t n = readlink(proc.c_str(), link, sizeof(link) - 1);
    if (n <= 0) return {};
    link[n] = '\0';
    char root[PATH_MAX];
    // /proc shows the resolved path. The root has to be resolved too, or a root reached through a
    // symlink would never match as a prefix.
    if (realpath(qorin_platform_root().c_str(), root) == nullptr) return {};
    std::string path(link);
    // The kernel adds " (deleted)" to the link of a file that has been unlinked.
    if (!path.starts_with(root) || path.ends_with(" (deleted)")) return {};
    // With the root "/tmp/r", the link "/tmp/r/dev/sg1" becomes "/dev/sg1", the form in which
    // tests name their nodes.
    return path.substr(strlen(root));
}

// Set by the constructor of each fake and reset to null by its destructor. The callbacks use them
// unchecked, so a fake must outlive every call made through its transport.
FakeSesTransport* s_ses = nullptr;
FakeSmpTarget* s_smp = nullptr;
FakeBmc* s_bmc = nullptr;

void capture_syslog(int priority, const char* message) { LedLog::syslog_lines().push_back({priority, message}); }

// Matches on the node path, so an enclosure answers only if its `node` equals the path of the
// opened file. Null if no enclosure has it.
FakeSesEnclosure* enclosure_of(int fd) {
    std::string node = node_of(fd);
    for (FakeSesEnclosure& e : s_ses->enclosures)
        if (e.node == node) return &e;
    return nullptr;
}

int fake_receive_diag(int sg_fd, bool pcv, int pg_code, void* resp, int mx_resp_len, bool noisy, int verbose) {
    FakeSesEnclosure* e = enclosure_of(sg_fd);
    if (e == nullptr) return SG_LIB_CAT_OTHER;
    // Unexpected arguments are counted rather than refused, so the library runs on and the test
    // can check the count at the end.
    if (!pcv || mx_resp_len != 4096 || noisy || verbose != 0) e->bad_arguments++;
    e->reads++;
    // Lets the next failures_left reads fail as "not ready" and later ones succeed, which is how a
    // test exercises retries. Failed reads are included in `reads`.
    if (e->failures_left > 0) {
        e->failures_left--;
        return SG_LIB_CAT_NOT_READY;
    }
    std::vector<uint8_t> page = e->page(pg_code);
    // An empty page stands for a page code the enclosure does not have.
    if (page.empty()) return SG_LIB_CAT_ILLEGAL_REQ;
    memcpy(resp, page.data(), std::min(page.size(), static_cast<size_t>(mx_resp_len)));
    return 0;
}

int fake_send_diag(int sg_fd, int st_code, bool pf_bit, bool st_bit, bool devofl_bit, bool unitofl_bit,
                   int long_duration, void* paramp, int param_len, bool noisy, int verbose) {
    FakeSesEnclosure* e = enclosure_of(sg_fd);
    if (e == nullptr) return SG_LIB_CAT_OTHER;
    if (st_code != 0 || !pf_bit || st_bit || devofl_bit || unitofl_bit || long_duration != 0 || noisy || verbose != 0)
        e->bad_arguments++;
    const auto* p = static_cast<const uint8_t*>(paramp);
    // The raw page is kept for the test, then applied to the status, so the next read of the
    // status page shows the effect of this one.
    e->sent.emplace_back(p, p + param_len);
    e->take_control(p, static_cast<size_t>(param_len));
    return 0;
}

const ses_transport s_fake_ses = {fake_receive_diag, fake_send_diag};

}  // namespace

// Stores the value with its highest byte first, whatever the byte order of the host:
// 0x0102030405060708 puts 0x01 in p[0] and 0x08 in p[7].
void put_be64(uint8_t* p, uint64_t v) {
    for (int i = 7; i >= 0; --i) {
        p[i] = static_cast<uint8_t>(v & 0xff);
        v >>= 8;
    }
}

// ----- machine -----

LedMachine::LedMachine() {
    // Created up front, so a machine with no devices has these directories empty rather than
    // missing.
    mkdir("/sys/class/enclosure");
    mkdir("/sys/bus/pci/devices");
    mkdir("/sys/block");
    mkdir("/dev");
}

// A missing file and an empty one both read as "", so this cannot show that a file exists.
std::string LedMachine::read(const std::string& abs) const {
    std::ifstream in(root_.path(abs), std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string LedMachine::pci(const std::string& bdf, uint32_t cls, uint16_t vendor, uint16_t device,
                            const std::string& driver, uint16_t subsystem_vendor) {
    return pci_at(PCI_ROOT, bdf, cls, vendor, device, driver, subsystem_vendor);
}

// Nests the function under `parent`, which is how a device behind a root port is made. The link in
// /sys/bus/pci/devices leads back to the nested directory, and that directory is what is returned.
std::string LedMachine::pci_at(const std::string& parent, const std::string& bdf, uint32_t cls, uint16_t vendor,
                               uint16_t device, const std::string& driver, uint16_t subsystem_vendor) {
    std::string dir = parent + "/" + bdf;
    write(dir + "/class", hex(cls, 6));
    write(dir + "/vendor", hex(vendor, 4));
    write(dir + "/device", hex(device, 4));
    write(dir + "/subsystem_vendor", hex(subsystem_vendor, 4));
    // Without a driver name the function has no "driver" link at all, as for an unbound device.
    if (!driver.empty()) {
        mkdir("/sys/bus/pci/drivers/" + driver);
        symlink("/sys/bus/pci/drivers/" + driver, dir + "/driver");
    }
    symlink(dir, "/sys/bus/pci/devices/" + bdf);
    return dir;
}

std::string LedMachine::vmd(const std::string& bdf, const std::string& domain) {
    std::string dir = pci(bdf, 0x010400, 0x8086, 0x201d, "vmd");
    symlink(dir, "/sys/bus/pci/drivers/vmd/" + bdf);
    // The domain "10000" gives the bus "10000:00". The "domain" link then ends in that name, below
    // pci10000:00 inside the VMD's own directory.
    std::string bus = domain + ":00";
    mkdir(dir + "/pci" + bus + "/pci_bus/" + bus);
    symlink(dir + "/pci" + bus + "/pci_bus/" + bus, dir + "/domain");
    return dir;
}

// `n` serves as both the controller number and the minor number, so each drive of a machine needs
// its own. Returns the directory of the disk, not that of the PCI function.
std::string LedMachine::nvme(const std::string& parent, const std::string& bdf, int n) {
    std::string fn = pci_at(parent, bdf, 0x010802, 0x144d, 0xa80a, "nvme");
    std::string ctrl = "nvme" + std::to_string(n);
    return disk(fn + "/nvme/" + ctrl, ctrl + "n1", 259, static_cast<unsigned>(n));
}

void LedMachine::pci_slot(const std::string& name, const std::string& address) {
    write("/sys/bus/pci/slots/" + name + "/address", address + "\n");
    // Empty, so a test reads exactly what the library wrote.
    write("/sys/bus/pci/slots/" + name + "/attention", "");
}

// The ATA number names the directory, while `port_no` is written as given, so the two can differ.
// The host number must be passed again to ata_disk for the disk to land under the same host
// directory.
std::string LedMachine::ata_port(const std::string& cntrl, int ata, int port_no, int host,
                                 const std::string& em_supported, const std::string& host_caps) {
    std::string name = "ata" + std::to_string(ata);
    std::string dir = cntrl + "/" + name;
    write(dir + "/ata_port/" + name + "/port_no", std::to_string(port_no) + "\n");
    std::string scsi_host = dir + "/host" + std::to_string(host) + "/scsi_host/host" + std::to_string(host);
    // Starts empty, so that afterwards it holds only what was written through it.
    write(scsi_host + "/em_buffer", "");
    write(scsi_host + "/em_message_supported", em_supported + "\n");
    write(scsi_host + "/ahci_host_caps", host_caps + "\n");
    return dir;
}

// `host` and `minor` must be unique per disk where the names derived from them are shared: for
// host 2 the device is 2:0:0:0 under target2:0:0.
std::string LedMachine::ata_disk(const std::string& ata_dir, int host, const std::string& name, unsigned minor) {
    std::string h = std::to_string(host);
    return disk(ata_dir + "/host" + h + "/target" + h + ":0:0/" + h + ":0:0:0", name, 8, minor);
}

// One real directory reached by two links, by name and by device number. A name or number used
// twice on one machine would make the links clash.
std::string LedMachine::disk(const std::string& dir, const std::string& name, unsigned major, unsigned minor) {
    std::string path = dir + "/block/" + name;
    std::string numbers = std::to_string(major) + ":" + std::to_string(minor);
    write(path + "/dev", numbers + "\n");
    symlink(path, "/sys/block/" + name);
    symlink(path, "/sys/dev/block/" + numbers);
    return path;
}

std::string LedMachine::sas_host(const std::string& cntrl, int host, int phys) {
    std::string name = "host" + std::to_string(host);
    std::string dir = cntrl + "/" + name;
    // With `phys` of 0 no phy directory is made, but the bsg node below still is.
    for (int p = 0; p < phys; ++p) mkdir(dir + "/phy-" + std::to_string(host) + ":" + std::to_string(p));
    // 1:3 is the number Linux gives the null device. The node in /dev/bsg is an ordinary file,
    // which is enough for node_of to name the host.
    write(dir + "/bsg/sas_" + name + "/dev", "1:3\n");
    write("/dev/bsg/sas_" + name, "");
    return dir;
}

std::string LedMachine::end_device(const std::string& parent, const std::string& name, uint64_t sas_address) {
    std::string dir = parent + "/" + name;
    write(dir + "/sas_device/" + name + "/sas_address", hex(sas_address, 16));
    // This link is what lists the device among the SAS end devices; expander() writes the same
    // address file but leaves the link out.
    symlink(dir, "/sys/class/sas_end_device/" + name + "/device");
    return dir;
}

std::string LedMachine::expander(const std::string& parent, const std::string& name, uint64_t sas_address) {
    std::string dir = parent + "/" + name;
    write(dir + "/sas_device/" + name + "/sas_address", hex(sas_address, 16));
    return dir;
}

std::string LedMachine::enclosure(const std::string& scsi_dev, const std::string& sg) {
    // The enclosure is named after the last part of the SCSI device path, so ".../0:0:8:0" gives
    // "0:0:8:0". A path without a slash is used whole, since npos + 1 is 0.
    std::string name = scsi_dev.substr(scsi_dev.rfind('/') + 1);
    std::string dir = scsi_dev + "/enclosure/" + name;
    mkdir(scsi_dev + "/scsi_generic/" + sg);
    symlink(scsi_dev, dir + "/device");
    symlink(dir, "/sys/class/enclosure/" + name);
    // The file behind descriptors for this enclosure. A FakeSesEnclosure answers for it only if
    // its node is "/dev/" followed by the same `sg`.
    write("/dev/" + sg, "");
    return dir;
}

void LedMachine::libahci_em_messages(bool on) {
    write("/sys/module/libahci/parameters/ahci_em_messages", on ? "Y\n" : "N\n");
    // Made for both settings, so "off" differs from "on" in the parameter alone and not in whether
    // ahci uses libahci.
    mkdir("/sys/module/libahci/holders/ahci");
}

std::string LedMachine::md(int number, const std::string& metadata, const std::string& level, const std::string& state,
                           int degraded, int disks, const std::string& sync_action) {
    std::string name = "md" + std::to_string(number);
    std::string dir = "/sys/devices/virtual/block/" + name;
    write(dir + "/dev", "9:" + std::to_string(number) + "\n");
    write(dir + "/md/metadata_version", metadata + "\n");
    write(dir + "/md/level", level + "\n");
    write(dir + "/md/array_state", state + "\n");
    write(dir + "/md/degraded", std::to_string(degraded) + "\n");
    write(dir + "/md/raid_disks", std::to_string(disks) + "\n");
    // An empty string means the array has no sync_action file, which is different from a file that
    // holds an empty line.
    if (!sync_action.empty()) write(dir + "/md/sync_action", sync_action + "\n");
    symlink(dir, "/sys/block/" + name);
    return dir;
}

void LedMachine::md_member(const std::string& md, const std::string& disk_name, const std::string& disk_dir,
                           const std::string& slot, const std::string& state) {
    std::string dir = md + "/md/dev-" + disk_name;
    // The link leads to the member's own block directory, so `disk_dir` should be the path that
    // disk() returned.
    symlink(disk_dir, dir + "/block");
    write(dir + "/slot", slot + "\n");
    write(dir + "/state", state + "\n");
    write(dir + "/errors", "0\n");
}

// ----- log -----

std::vector<LedLog::SyslogLine>& LedLog::syslog_lines() {
    // Static because the syslog hook is a plain function with no object to write to. All logs
    // share the lines, and each new LedLog clears them.
    static std::vector<SyslogLine> lines;
    return lines;
}

// In memory: the library syncs the file after every line, which a disk makes slow.
LedLog::LedLog() : previous_(g_led_syslog) {
    fd_ = memfd_create("qorinled.log", MFD_CLOEXEC);
    EXPECT_GE(fd_, 0);
    syslog_lines().clear();
    g_led_syslog = capture_syslog;
}

// Contexts are declared after their log in the tests, so they are freed before the descriptor they
// were given is closed.
LedLog::~LedLog() {
    g_led_syslog = previous_;
    if (fd_ >= 0) close(fd_);
}

std::string LedLog::file() const {
    std::string text;
    char buf[4096];
    ssize_t n = 0;
    // Reads at explicit offsets and so leaves the file position alone. A plain read would move the
    // position that the library's next line is written at.
    for (off_t at = 0; (n = pread(fd_, buf, sizeof(buf), at)) > 0; at += n) text.append(buf, static_cast<size_t>(n));
    return text;
}

bool LedLog::contains(const std::string& text) const { return file().find(text) != std::string::npos; }

LedContext::LedContext(const LedLog& log) {
    EXPECT_EQ(led_new(&ctx), LED_STATUS_SUCCESS);
    led_log_fd_set(ctx, log.fd());
    // At the most detailed level, because some tests look for DEBUG lines.
    led_log_level_set(ctx, LED_LOG_LEVEL_DEBUG);
}

LedContext::~LedContext() { led_free(ctx); }

// ----- SES -----

FakeSesEnclosure::FakeSesEnclosure(std::string node_, std::vector<Type> types_, std::vector<Descriptor> descriptors_)
    : node(std::move(node_)), types(std::move(types_)), descriptors(std::move(descriptors_)) {
    // Each type gets one overall element followed by its individual ones, so types with counts 2
    // and 1 make 3 + 2 = 5 entries. Each starts with status code 1, which is OK in SES.
    for (const Type& t : types) {
        status.push_back({0x01, 0, 0, 0});
        for (int i = 0; i < t.count; ++i) status.push_back({0x01, 0, 0, 0});
    }
}

// Skips the earlier types, each one longer than its count because of the overall element. With a
// first type of count 2, element(1, 0) is entry 3 + 1 = 4. Neither argument is checked against its
// range.
std::array<uint8_t, 4>& FakeSesEnclosure::element(size_t type, int index) {
    size_t at = 0;
    for (size_t t = 0; t < type; ++t) at += 1 + static_cast<size_t>(types[t].count);
    return status[at + 1 + static_cast<size_t>(index)];
}

std::vector<uint8_t> FakeSesEnclosure::page(int code) const {
    // A page planted by the test is returned as it is, with no length filled in, so it can be
    // malformed or cut short on purpose.
    if (auto raw = raw_pages.find(code); raw != raw_pages.end()) return raw->second;
    std::vector<uint8_t> p = {static_cast<uint8_t>(code), 0, 0, 0, 0, 0, 0, 7};  // generation code 7
    if (code == SES_PAGE_CONFIGURATION) {
        // The enclosure descriptor takes 40 bytes, and byte 3 gives the length after the first
        // four, 36. One type header of four bytes per type has to follow it directly.
        std::vector<uint8_t> desc(40, 0);
        desc[0] = 0x11;
        desc[2] = static_cast<uint8_t>(types.size());
        desc[3] = 36;
        memcpy(desc.data() + 12, "QORINFIX", 8);
        p.insert(p.end(), desc.begin(), desc.end());
        for (const Type& t : types) p.insert(p.end(), {t.element_type, static_cast<uint8_t>(t.count), 0, 0});
    } else if (code == SES_PAGE_ENCLOSURE_STATUS) {
        for (const auto& e : status) p.insert(p.end(), e.begin(), e.end());
    } else if (code == SES_PAGE_ADDITIONAL_STATUS) {
        for (const Descriptor& d : descriptors) {
            std::vector<uint8_t> phy(28, 0);
            phy[0] = 0x10;
            put_be64(phy.data() + 12, d.sas_address);
            std::vector<uint8_t> desc;
            // Three shapes: a protocol other than SAS (6) has a bare 4-byte descriptor, one with
            // EIP set carries its element index in byte 3, and one without it has a shorter header
            // and no index, leaving its position to identify the element.
            if (d.protocol != 6) {
                desc = {d.protocol, 2, 0, 0};
            } else if (d.eip) {
                desc = {static_cast<uint8_t>(0x10 | d.protocol), 0, 0, static_cast<uint8_t>(d.index), 1, 0, 0, 0};
                desc.insert(desc.end(), phy.begin(), phy.end());
            } else {
                desc = {d.protocol, 0, 1, 0};
                desc.insert(desc.end(), phy.begin(), phy.end());
            }
            // The length leaves out the first two bytes: 8 + 28 = 36 bytes with EIP give 34, and 4
            // + 28 = 32 without it give 30.
            desc[1] = static_cast<uint8_t>(desc.size() - 2);
            p.insert(p.end(), desc.begin(), desc.end());
        }
    } else {
        return {};
    }
    // The page length leaves out the first four bytes and is stored high byte first. A
    // configuration page without types is 48 bytes long and says 44.
    size_t len = p.size() - 4;
    p[2] = static_cast<uint8_t>(len >> 8);
    p[3] = static_cast<uint8_t>(len & 0xff);
    return p;
}

void FakeSesEnclosure::take_control(const uint8_t* page, size_t len) {
    size_t at = 8;
    size_t element = 0;
    for (const Type& t : types) {
        // Starts at -1 for the overall element of the type. That one is never applied, but it must
        // still advance both counters, or all later elements would be off by one.
        for (int i = -1; i < t.count; ++i, at += 4, ++element) {
            // Only elements with the select bit 0x80 are changed. One that would run past the end
            // of a short page is skipped rather than read.
            if (at + 4 > len || i < 0 || !(page[at] & 0x80)) continue;
            const uint8_t* c = page + at;
            // A control element 0x80, 0, 0x02, 0x20 on an entry whose byte 3 is 0x40 gives the
            // status 0x01, the old byte 1, 0x02 and 0x60. The old bytes are read before the entry
            // is replaced.
            auto& s = status[element];
            // Requested bits show in the status; a sensed fault stays.
            s = {static_cast<uint8_t>(0x01 | (c[0] & 0x40)), t.element_type == 0x17 ? c[1] : s[1],
                 static_cast<uint8_t>(c[2] & 0x4E), static_cast<uint8_t>((c[3] & 0x3C) | (s[3] & 0x40))};
        }
    }
}

FakeSesTransport::FakeSesTransport() : previous_(g_ses_transport) {
    s_ses = this;
    g_ses_transport = &s_fake_ses;
}

FakeSesTransport::~FakeSesTransport() {
    g_ses_transport = previous_;
    s_ses = nullptr;
}

FakeSesEnclosure& FakeSesTransport::add(FakeSesEnclosure enclosure) {
    enclosures.push_back(std::move(enclosure));
    return enclosures.back();
}

// ----- SMP -----

int fake_smp_sg_io(int fd, sg_io_v4* hdr) {
    // The exchange is recorded before any failure is played, so tests can count attempts that
    // failed as well.
    FakeSmpTarget* t = s_smp;
    SmpExchange x;
    x.node = node_of(fd);
    x.header = *hdr;
    struct stat st {};
    fstat(fd, &st);
    x.char_device = S_ISCHR(st.st_mode);
    x.rdev = st.st_rdev;
    const auto* out = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(hdr->dout_xferp));
    x.request.assign(out, out + hdr->dout_xfer_len);
    t->exchanges.push_back(x);
    if (t->fail_transport) {
        errno = ENODEV;
        return -1;
    }
    // Registers are kept per node. Nodes the test did not set up share the entry under "".
    auto& regs = t->hosts_[t->hosts_.count(x.node) ? x.node : ""];
    auto* in = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(hdr->din_xferp));
    std::vector<uint8_t> answer;
    const std::vector<uint8_t>& rq = x.request;
    if (rq.size() >= 12 && rq[0] == 0x40 && rq[1] == 0x82) {
        for (int r = 0; r < rq[4]; ++r) {
            std::array<uint8_t, 4> value{};
            // The last four bytes of the request are not register data. Two registers need 8 + 8 +
            // 4 = 20 bytes; one that is counted but not carried is stored as zeros.
            if (8 + 4 * static_cast<size_t>(r) + 4 <= rq.size() - 4) memcpy(value.data(), &rq[8 + 4 * r], 4);
            regs[{rq[2], rq[3] + r}] = value;
        }
        answer = {0x41, 0x82, static_cast<uint8_t>(t->function_result), 0, 0, 0, 0, 0};
    } else if (rq.size() == 12 && rq[0] == 0x40 && rq[1] == 0x02) {
        answer = {0x41, 0x02, static_cast<uint8_t>(t->function_result), 0};
        for (int r = 0; r < rq[4]; ++r) {
            auto value = regs[{rq[2], rq[3] + r}];
            answer.insert(answer.end(), value.begin(), value.end());
        }
        answer.insert(answer.end(), {0, 0, 0, 0});
    } else {
        // An unknown function returns 0 like a successful ioctl and reports the error only in the
        // header, so a caller has to check both.
        hdr->transport_status = 1;
        return 0;
    }
    size_t n = std::min<size_t>(answer.size(), hdr->din_xfer_len);
    memcpy(in, answer.data(), n);
    // What the answer left unused: 8 bytes into a buffer of 12 leave 4.
    hdr->din_resid = static_cast<int>(hdr->din_xfer_len - n);
    hdr->driver_status = hdr->transport_status = hdr->device_status = 0;
    return 0;
}

namespace {
const smp_transport s_fake_smp = {fake_smp_sg_io};
}

FakeSmpTarget::FakeSmpTarget() : previous_(g_smp_transport) {
    s_smp = this;
    g_smp_transport = &s_fake_smp;
}

FakeSmpTarget::~FakeSmpTarget() {
    g_smp_transport = previous_;
    s_smp = nullptr;
}

// ----- BMC -----

int fake_bmc_send(int, ipmi_req* req) {
    FakeBmc* b = s_bmc;
    FakeBmc::Request r;
    r.addr_type = reinterpret_cast<ipmi_addr*>(req->addr)->addr_type;
    r.netfn = req->msg.netfn;
    r.cmd = req->msg.cmd;
    r.msgid = req->msgid;
    // Copied, because the buffer belongs to the caller and may be gone when the test looks at it.
    r.data.assign(req->msg.data, req->msg.data + req->msg.data_len);
    b->requests.push_back(r);

    std::vector<uint8_t> answer;
    if (r.netfn == 0x06 && r.cmd == 0x59) {
        // Answers start with the completion byte, here 0, so data byte n is at index 1 + n.
        answer.assign(1 + 16, 0);
        answer[1] = 0x11;
        answer[1 + 10] = b->server_type;
    } else if (r.netfn == 0x30 && r.cmd == 0xD5 && r.data.size() == 8 && r.data[2] == 0x06) {
        answer.assign(1 + b->lookup_length, 0);
        answer[0] = b->lookup_completion;
        // Bay and slot are filled in only if the chosen length reaches them. The completion code
        // does not matter here, so an answer can carry both an error and a bay.
        if (b->lookup_length > 7) answer[1 + 7] = b->bay;
        if (b->lookup_length > 8) answer[1 + 8] = b->slot;
    } else if (r.netfn == 0x30 && r.cmd == 0xD5 && r.data.size() == 20 && r.data[2] == 0x0E) {
        answer = {0x00};
    } else if (r.netfn == 0x06 && r.cmd == 0x52 && r.data.size() >= 4) {
        // Master Write-Read: bus, slave address, read count, then the bytes written (a register and
        // its new value); the answer reads from that register on.
        auto device = b->mg9098.find({r.data[0], r.data[1]});
        if (device == b->mg9098.end()) {
            answer = {0x83};
        } else {
            uint8_t reg = r.data[3];
            // Four bytes only read; a fifth is the new value of the register, stored before the
            // read so that the answer shows it.
            if (r.data.size() >= 5) device->second[reg] = r.data[4];
            answer = {0x00};
            // The register number wraps at 256, so reading two from 0xFF gives 0xFF and 0x00. With
            // mg9098_no_data the answer reports success but carries no data.
            for (int i = 0; i < r.data[2] && !b->mg9098_no_data; ++i)
                answer.push_back(device->second[static_cast<uint8_t>(reg + i)]);
        }
    } else {
        answer = {0xC1};  // invalid command
    }
    // A BMC that does not answer leaves nothing for a later request to pick up.
    if (b->answers) b->answers_.push_back(answer);
    return 0;
}

int fake_bmc_wait(int, int timeout_ms) {
    // Never sleeps. The timeout is recorded so that tests can check the bound the library asked
    // for.
    s_bmc->waits_ms.push_back(timeout_ms);
    return s_bmc->answers && !s_bmc->answers_.empty() ? 1 : 0;
}

int fake_bmc_receive(int, ipmi_recv* recv) {
    FakeBmc* b = s_bmc;
    // Takes the oldest answer and needs one to be there, so it may be called only after
    // fake_bmc_wait returned 1.
    std::vector<uint8_t> answer = b->answers_.front();
    b->answers_.pop_front();
    size_t n = std::min<size_t>(answer.size(), recv->msg.data_len);
    memcpy(recv->msg.data, answer.data(), n);
    recv->msg.data_len = static_cast<unsigned short>(n);
    recv->recv_type = IPMI_RESPONSE_RECV_TYPE;
    // The part that fits has been copied and its length set, so the caller can still use it
    // despite the error. The answer is off the queue either way.
    if (n < answer.size()) {
        errno = EMSGSIZE;
        return -1;
    }
    return 0;
}

namespace {
const ipmi_transport s_fake_ipmi = {fake_bmc_send, fake_bmc_wait, fake_bmc_receive};
}

FakeBmc::FakeBmc(const LedMachine& machine) : previous_(g_ipmi_transport) {
    // The library opens this node before it sends anything. Removing it is how a test plays a
    // machine without an IPMI device.
    machine.write("/dev/ipmi0", "");
    s_bmc = this;
    g_ipmi_transport = &s_fake_ipmi;
}

FakeBmc::~FakeBmc() {
    g_ipmi_transport = previous_;
    s_bmc = nullptr;
}

std::vector<std::vector<uint8_t>> FakeBmc::master_write_reads() const {
    std::vector<std::vector<uint8_t>> out;
    for (const Request& r : requests)
        if (r.netfn == 0x06 && r.cmd == 0x52) out.push_back(r.data);
    return out;
}

// ----- AMD SGPIO -----

SgpioCacheName::SgpioCacheName() : previous_(g_amd_sgpio_cache_name) {
    static int counter = 0;
    // The process id and a counter keep parallel test processes and successive objects apart,
    // since shared memory names are visible to the whole system.
    name_ = std::string(AMD_SGPIO_CACHE_NAME) + ".test." + std::to_string(getpid()) + "." + std::to_string(++counter);
    // Removes what an earlier process with the same id may have left behind.
    shm_unlink(name_.c_str());
    // The global points into name_, so the string must not change while installed; the destructor
    // restores the old pointer before the string goes.
    g_amd_sgpio_cache_name = name_.c_str();
}

SgpioCacheName::~SgpioCacheName() {
    g_amd_sgpio_cache_name = previous_;
    shm_unlink(name_.c_str());
}

bool SgpioCacheName::exists() const {
    // Opened without O_CREAT, so asking does not create the cache.
    int fd = shm_open(name_.c_str(), O_RDONLY, 0);
    if (fd < 0) return false;
    close(fd);
    return true;
}

// Returns an entry of zeros if the cache does not exist or cannot be mapped; use exists() to tell
// that from a stored entry of zeros. The index is not checked against the size of the cache.
amd_sgpio_cache_entry SgpioCacheName::entry(size_t index) const {
    amd_sgpio_cache_entry e{};
    int fd = shm_open(name_.c_str(), O_RDONLY, 0);
    if (fd < 0) return e;
    void* map = mmap(nullptr, AMD_SGPIO_CACHE_SIZE, PROT_READ, MAP_SHARED, fd, 0);
    // The mapping stays valid after the descriptor is closed.
    close(fd);
    if (map == MAP_FAILED) return e;
    memcpy(&e, static_cast<const uint8_t*>(map) + index * sizeof(e), sizeof(e));
    munmap(map, AMD_SGPIO_CACHE_SIZE);
    return e;
}

namespace {
FakeEmBuffer* s_em = nullptr;
}

ssize_t fake_em_write(int fd, const void* buf, size_t len) {
    FakeEmBuffer* f = s_em;
    const auto* p = static_cast<const uint8_t*>(buf);
    f->writes.push_back({node_of(fd), std::vector<uint8_t>(p, p + len)});
    // Successes are used up first, then failures. With fail_after 2 and failures 1, the first two
    // writes pass, the third fails and the fourth passes.
    if (f->fail_after > 0) {
        f->fail_after--;
    } else if (f->failures > 0) {
        f->failures--;
        errno = f->fail_errno;
        return -1;
    }
    // Also reaches the real file, so a test can look at the buffer on the machine as well as at
    // the recorded writes.
    return write(fd, buf, len);
}

namespace {
const amd_sgpio_transport s_fake_em = {fake_em_write};
}

FakeEmBuffer::FakeEmBuffer() : previous_(g_amd_sgpio_transport) {
    s_em = this;
    g_amd_sgpio_transport = &s_fake_em;
}

FakeEmBuffer::~FakeEmBuffer() {
    g_amd_sgpio_transport = previous_;
    s_em = nullptr;
}

// Remembers the library's global AMD settings and puts them back on destruction, so what one test
// selects does not carry over into the next. It has to be constructed before the test changes any
// of them.
AmdGlobals::AmdGlobals()
    : interface_(amd_interface),
      platform_(amd_ipmi_platform),
      rates_(ibpi_pattern),
      a_(tx_leds_blink_gen_a),
      b_(tx_leds_blink_gen_b) {}

AmdGlobals::~AmdGlobals() {
    amd_interface = interface_;
    amd_ipmi_platform = platform_;
    ibpi_pattern = rates_;
    tx_leds_blink_gen_a = a_;
    tx_leds_blink_gen_b = b_;
}
