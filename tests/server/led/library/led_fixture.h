// What stands behind the LED library's seams in tests: a machine root with sysfs builders, an
// in-memory SES enclosure, an SMP target holding GPIO registers, a BMC, and the library's log lines.
#pragma once

#include "server/led/library/amd.h"
#include "server/led/library/amd_sgpio.h"
#include "server/led/library/ipmi.h"
#include "server/led/library/led_context.h"
#include "server/led/library/led_log.h"
#include "server/led/library/ses.h"
#include "server/led/library/smp.h"
#include "tests/support/temp_root.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

// A POSIX shared-memory name of the test's own for the AMD SGPIO cache, removed at the end.
class SgpioCacheName {
public:
    SgpioCacheName();
    ~SgpioCacheName();
    SgpioCacheName(const SgpioCacheName&) = delete;
    SgpioCacheName& operator=(const SgpioCacheName&) = delete;
    const char* name() const { return name_.c_str(); }
    bool exists() const;
    // A copy of the cache entry `index`, read through a mapping of our own; zero when the object is
    // missing.
    amd_sgpio_cache_entry entry(size_t index) const;

private:
    std::string name_;
    const char* previous_;
};

// Keeps the library's process-wide AMD state (transport choice, platform, blink tables) and gives it
// back at the end.
class AmdGlobals {
public:
    AmdGlobals();
    ~AmdGlobals();
    AmdGlobals(const AmdGlobals&) = delete;
    AmdGlobals& operator=(const AmdGlobals&) = delete;

private:
    amd_led_interface interface_;
    amd_ipmi_platforms platform_;
    std::array<uint8_t, AMD_SGPIO_RATES> rates_;
    std::array<amd_led_triple, AMD_SGPIO_TRIPLES> a_;
    std::array<amd_led_triple, AMD_SGPIO_TRIPLES> b_;
};

// A sysfs and /dev tree under a temporary platform root. Paths given and returned are machine paths.
// The machine has an AMD SGPIO cache of its own and gives the library's AMD state back at the end.
class LedMachine {
public:
    static constexpr const char* PCI_ROOT = "/sys/devices/pci0000:00";

    LedMachine();
    const TempPlatformRoot& root() const { return root_; }
    const SgpioCacheName& sgpio_cache() const { return sgpio_cache_; }
    void write(const std::string& abs, const std::string& content) const { root_.write(abs, content); }
    void mkdir(const std::string& abs) const { root_.mkdir(abs); }
    void symlink(const std::string& target, const std::string& abs) const { root_.symlink(target, abs); }
    std::string read(const std::string& abs) const;

    // A PCI function under PCI_ROOT with its attributes, driver link and /sys/bus/pci/devices entry.
    std::string pci(const std::string& bdf, uint32_t cls, uint16_t vendor, uint16_t device, const std::string& driver,
                    uint16_t subsystem_vendor = 0);
    // The same below the bridge or domain directory `parent`.
    std::string pci_at(const std::string& parent, const std::string& bdf, uint32_t cls, uint16_t vendor,
                       uint16_t device, const std::string& driver, uint16_t subsystem_vendor = 0);
    // A VMD function bound to "vmd" whose "domain" link names the bus "<domain>:00"; returns its path.
    std::string vmd(const std::string& bdf, const std::string& domain);
    // An NVMe function below `parent` with its namespace disk "nvme<n>n1"; returns the disk's path.
    std::string nvme(const std::string& parent, const std::string& bdf, int n);
    // /sys/bus/pci/slots/<name> with its address and an empty attention attribute.
    void pci_slot(const std::string& name, const std::string& address);
    // ATA port "ata<ata>" of an AHCI function with its port_no and SCSI host "host<host>", whose
    // scsi_host directory holds the enclosure-management attributes; returns the ata directory.
    std::string ata_port(const std::string& cntrl, int ata, int port_no, int host,
                         const std::string& em_supported = "led sgpio", const std::string& host_caps = "c734ff65");
    // A SATA disk on the ata directory's host.
    std::string ata_disk(const std::string& ata_dir, int host, const std::string& name, unsigned minor);
    void product_name(const std::string& name) const { write("/sys/class/dmi/id/product_name", name + "\n"); }
    // A disk `name` at dir + "/block/" + name, with /sys/block and /sys/dev/block entries.
    std::string disk(const std::string& dir, const std::string& name, unsigned major, unsigned minor);
    // A SAS host of the controller with `phys` phy entries and its bsg node "/dev/bsg/sas_hostN"
    // (a plain file that the SMP stand-in answers for).
    std::string sas_host(const std::string& cntrl, int host, int phys);
    // An end device below `parent` with its SAS address, as the SAS transport class shows it.
    std::string end_device(const std::string& parent, const std::string& name, uint64_t sas_address);
    // An expander below `parent` with its SAS address.
    std::string expander(const std::string& parent, const std::string& name, uint64_t sas_address);
    // An enclosure at the SCSI device `scsi_dev` with /sys/class/enclosure and its sg node "/dev/<sg>".
    std::string enclosure(const std::string& scsi_dev, const std::string& sg);
    // libahci with enclosure-management messages on, holding the "ahci" driver.
    void libahci_em_messages(bool on);
    // An MD array mdN with its attributes; members are added with md_member.
    std::string md(int number, const std::string& metadata, const std::string& level, const std::string& state,
                   int degraded, int disks, const std::string& sync_action);
    void md_member(const std::string& md, const std::string& disk_name, const std::string& disk_dir,
                   const std::string& slot, const std::string& state);

private:
    TempPlatformRoot root_;
    SgpioCacheName sgpio_cache_;
    AmdGlobals amd_globals_;
};

// The library's log: a file given to the context, and the lines sent to syslog.
class LedLog {
public:
    LedLog();
    ~LedLog();
    LedLog(const LedLog&) = delete;
    LedLog& operator=(const LedLog&) = delete;

    int fd() const { return fd_; }
    std::string file() const;
    bool contains(const std::string& text) const;
    struct SyslogLine {
        int priority;
        std::string text;
    };
    static std::vector<SyslogLine>& syslog_lines();

private:
    int fd_ = -1;
    void (*previous_)(int, const char*);
};

// A context with the test's log attached at debug level.
struct LedContext {
    explicit LedContext(const LedLog& log);
    ~LedContext();
    LedContext(const LedContext&) = delete;
    LedContext& operator=(const LedContext&) = delete;
    led_ctx* operator->() const { return ctx; }
    led_ctx* ctx = nullptr;
};

// An SES enclosure in memory, answering pages 1, 2 and 10 on its node and taking page 2 as the
// control page; its status reflects the last control request.
struct FakeSesEnclosure {
    struct Type {
        uint8_t element_type;
        int count;
    };
    struct Descriptor {
        uint8_t protocol = 6;  // SAS
        bool eip = true;
        int index = 0;         // the element index stated with EIP
        uint64_t sas_address = 0;
    };

    std::string node;
    std::vector<Type> types;
    std::vector<Descriptor> descriptors;
    // Status elements in page-2 order: per type, its overall element, then its elements.
    std::vector<std::array<uint8_t, 4>> status;
    int failures_left = 0;
    int reads = 0;
    std::vector<std::vector<uint8_t>> sent;
    // Replaces a page as answered (key: page code).
    std::map<int, std::vector<uint8_t>> raw_pages;
    // Arguments that differ from PCV set, allocation length 4096, quiet; self-test 0 and PF only.
    int bad_arguments = 0;

    FakeSesEnclosure(std::string node, std::vector<Type> types, std::vector<Descriptor> descriptors);
    // Status element `index` of the type at position `type` of page 1.
    std::array<uint8_t, 4>& element(size_t type, int index);
    std::vector<uint8_t> page(int code) const;
    void take_control(const uint8_t* page, size_t len);
};

// Installs itself as the SES transport while alive.
class FakeSesTransport {
public:
    FakeSesTransport();
    ~FakeSesTransport();
    FakeSesTransport(const FakeSesTransport&) = delete;
    FakeSesTransport& operator=(const FakeSesTransport&) = delete;
    FakeSesEnclosure& add(FakeSesEnclosure enclosure);

    std::deque<FakeSesEnclosure> enclosures;

private:
    const ses_transport* previous_;
};

// SAS hosts answering SMP GPIO requests, registers kept per host node.
struct SmpExchange {
    std::string node;                   // the node the descriptor names, as the test sees it
    std::vector<uint8_t> request;       // the frame sent
    sg_io_v4 header;
    bool char_device;                   // what the descriptor is open on
    dev_t rdev;
};

class FakeSmpTarget {
public:
    FakeSmpTarget();
    ~FakeSmpTarget();
    FakeSmpTarget(const FakeSmpTarget&) = delete;
    FakeSmpTarget& operator=(const FakeSmpTarget&) = delete;

    // GPIO registers by (register type, index) of the host whose node is `node` (a machine path);
    // any node not listed is the host "" .
    std::map<std::pair<int, int>, std::array<uint8_t, 4>>& registers(const std::string& node) { return hosts_[node]; }
    std::vector<SmpExchange> exchanges;
    bool fail_transport = false;
    int function_result = 0;

private:
    friend int fake_smp_sg_io(int fd, sg_io_v4* hdr);
    std::map<std::string, std::map<std::pair<int, int>, std::array<uint8_t, 4>>> hosts_;
    const smp_transport* previous_;
};

// A BMC behind the IPMI device: Get System Info Parameters, the two Dell OEM storage requests, and
// Master Write-Read to MG9098 controllers on its private buses.
class FakeBmc {
public:
    explicit FakeBmc(const LedMachine& machine);
    ~FakeBmc();
    FakeBmc(const FakeBmc&) = delete;
    FakeBmc& operator=(const FakeBmc&) = delete;

    struct Request {
        int addr_type;
        int netfn;
        int cmd;
        long msgid;
        std::vector<uint8_t> data;
    };
    std::vector<Request> requests;
    std::vector<int> waits_ms;
    bool answers = true;
    uint8_t server_type = 0x30;
    // Registers of the MG9098 controllers behind the BMC by (bus byte, slave address); a Master
    // Write-Read to any other is not acknowledged (completion code 0x83, no data).
    std::map<std::pair<uint8_t, uint8_t>, std::map<uint8_t, uint8_t>> mg9098;
    // Master Write-Read answers carry the completion code only.
    bool mg9098_no_data = false;
    // Master Write-Read requests only.
    std::vector<std::vector<uint8_t>> master_write_reads() const;
    uint8_t lookup_completion = 0x00;
    uint8_t bay = 2;
    uint8_t slot = 5;
    // Data bytes of the bay lookup's answer (fewer leave bay and slot out).
    size_t lookup_length = 9;

private:
    friend int fake_bmc_send(int, ipmi_req*);
    friend int fake_bmc_wait(int, int);
    friend int fake_bmc_receive(int, ipmi_recv*);
    std::deque<std::vector<uint8_t>> answers_;
    const ipmi_transport* previous_;
};

// The 4-byte big-endian image of a SAS address field.
void put_be64(uint8_t* p, uint64_t v);

// Stands behind the writes of SGPIO messages: records each with the node written, writes it to the
// file, and can answer with a failure first.
class FakeEmBuffer {
public:
    FakeEmBuffer();
    ~FakeEmBuffer();
    FakeEmBuffer(const FakeEmBuffer&) = delete;
    FakeEmBuffer& operator=(const FakeEmBuffer&) = delete;

    struct Write {
        std::string node;
        std::vector<uint8_t> bytes;
    };
    std::vector<Write> writes;
    // The next `failures` writes fail with `fail_errno`, after `fail_after` writes succeeded.
    int fail_after = 0;
    int failures = 0;
    int fail_errno = EBUSY;

private:
    friend ssize_t fake_em_write(int fd, const void* buf, size_t len);
    const amd_sgpio_transport* previous_;
};

