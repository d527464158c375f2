// qorin_kmod_sim: the kernel-module stand-in of one simulated machine, until SIGTERM or SIGINT.
#include "common/base/logging.h"
#include "common/base/platform_root.h"
#include "common/base/qorin_os_files.h"
#include "sim/kmod/drives/emulated_nvme_drives.h"
#include "sim/kmod/fault_control.h"
#include "sim/kmod/kmod_block_layer.h"
#include "sim/kmod/kmod_sim.h"
#include "sim/kmod/remote_targets.h"
#include "sim/nvmet/nvmet_configfs.h"

#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Goes to standard output in each case. main returns 0 after it for --help, and 2 after it for an
// option getopt_long rejects, a stray operand or a missing --root. The defaults in the text are
// typed by hand: the values themselves come from the config structs and the code in main, so a
// changed default has to be changed here as well.
void usage(const char* prog) {
    std::printf(
        "Usage: %s --root DIR [options]\n"
        "Plays the Qorin kernel module for the simulated machine DIR: serves DIR/dev/qorin,\n"
        "DIR/dev/qorin<N> and DIR/dev/qorin_spdk and the emulated NVMe drives until SIGTERM or SIGINT.\n"
        "  --root DIR           the simulated machine's root directory (required)\n"
        "  --kmod-version TEXT  version text of the module (default: this build's version)\n"
        "  --numa-nodes N       NUMA nodes, 1..8 (default 1)\n"
        "  --amd-nps N          NUMA nodes per socket, 1..8 (default 1)\n"
        "  --cpus N             CPUs of the machine (default: this host's)\n"
        "  --controllers N      GPU controllers, 1..2 (default 2)\n"
        "  --dg-queues N        active queues per drive group, 1..128 (default 8)\n"
        "  --kern-pages N       data pages of each Kern and SPDK DMA pool (default 16384, at least 513)\n"
        "  --gpu-pages N        data pages of each controller's GPU DMA pool (default 16384)\n"
        "  --bar1-pages N       64-KiB pages of each controller's BAR1 window (default 256)\n"
        "  --drives N           emulated PCIe NVMe drives, 0..32 (default 0)\n"
        "  --drive-size BYTES   size of each emulated drive (default 1073741824); a drive whose\n"
        "                       file exists keeps its size, and another size is refused\n"
        "  --lba-size N         512 or 4096 for every drive (default: 512 and 4096 alternately)\n"
        "  --sed-drives N       the first N drives are self-encrypting (TCG Opal; default 0)\n"
        "  --npem-drives N      the last N drives sit behind NPEM slots instead of slot\n"
        "                       indicators (default 0)\n"
        "  --rotational-drives N the last N drives report a rotating disk in their block\n"
        "                       queue's rotational attribute (default 0)\n"
        "  --spdk-host-mem MIB  host memory for SPDK applications, served on DIR/run/qorin/spdk-host-memory\n"
        "                       (a stand-in endpoint; sparse; default 1024)\n"
        "  --durable            flush and FUA also fdatasync the drives' backing files\n"
        "  --forced-dblfwd LIST the module forces doorbell forwarding for these drives (e.g. 0,3)\n"
        "  --fabric-drives N    namespaces of connected remote NVMe-oF subsystems, 0..32 (default 0)\n"
        "  --fabric-transport T tcp or rdma, the transport of their controllers (default tcp)\n"
        "  --io-threads         queued I/O on worker threads instead of io_uring\n"
        "  --no-vd-files        no FUSE export of started virtual drives under DIR/run/qorin/vd\n"
        "  --nvmet              mount the nvmet configfs stand-in at DIR/sys/kernel/config\n"
        "Remote NVMe-oF targets are described in DIR/etc/qorin_sim/fabrics.json (see\n"
        "sim/kmod/remote_target_config.h); DIR/dev/nvme-fabrics connects to them.\n"
        "  --fault COMMAND      send COMMAND to the running stand-in of DIR (see sim/kmod/README.md)\n"
        "  -h, --help           this text\n",
        prog);
}

// Strict decimal parsing: the whole text must be the number. std::from_chars skips no leading
// spaces, takes no plus sign, accepts a minus only for signed types and reports a value too large
// for T as an error.
template <typename T>
bool parse_number(const char* text, T* out) {
    const char* end = text + std::strlen(text);
    auto [p, ec] = std::from_chars(text, end, *out);
    // For "12x" from_chars succeeds and stops at the x, so p is not end and the result is false,
    // although *out already holds 12. A caller must therefore not use *out after a false return;
    // main exits in that case. Empty text fails too.
    return ec == std::errc() && p == end && p != text;
}

// A path inside the simulated machine, not on the host: each use goes through qorin_platform_path,
// which depends on the root main sets first.
constexpr const char* PID_FILE = "/run/qorin_kmod_sim.pid";

// Locks the machine directory for the life of the process (the descriptor stays open) and records
// the pid beside it. A second stand-in on one machine would empty the first one's dev/ under its
// daemons, so it is refused; the kernel drops the lock with its holder, so a stand-in that died
// never blocks the next one. -1 with the reason in `why`.
int lock_machine(const std::string& root, std::string* why) {
    // The lock sits on the root directory itself, so nothing has to be created before it is known
    // whether the machine is free. O_DIRECTORY also turns away a --root that names a plain file,
    // and LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of waiting.
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved first, because the close and the file read below may overwrite errno before it is
        // examined.
        const int err = errno;
        if (fd >= 0) ::close(fd);
        std::string pid;
        // The pid only improves the message. The holder takes its lock before it writes the file,
        // so the file can still be missing or unreadable here, and the next branch then reports
        // the conflict without a number.
        if (err == EWOULDBLOCK && qorin_os_read(qorin_platform_path(PID_FILE), pid, true, false) == 0 && !pid.empty())
            *why = "the machine " + root + " is in use by qorin_kmod_sim (pid " + pid + "); stop that one first";
        else if (err == EWOULDBLOCK)
            *why = "the machine " + root + " is in use by another qorin_kmod_sim; stop that one first";
        else
            *why = "cannot lock the machine " + root + ": " + std::strerror(err);
        return -1;
    }
    if (::mkdir(qorin_platform_path("/run").c_str(), 0755) != 0 && errno != EEXIST) {
        *why = "cannot create " + qorin_platform_path("/run") + ": " + std::strerror(errno);
    } else if (int rc = qorin_os_write(qorin_platform_path(PID_FILE), std::to_string(::getpid()) + "\n", false, true, 0644);
               rc != 0) {
        *why = "cannot write " + qorin_platform_path(PID_FILE) + ": " + std::strerror(-rc);
    } else {
        return fd;
    }
    ::close(fd);
    // The lock went with the descriptor just closed, so a failure to record the pid leaves the
    // machine free for another attempt.
    return -1;
}

}  // namespace

// Runs in phases whose order matters: parse the options, send a fault command and exit if one was
// given, check the configs, lock the machine, block the signals, start the parts, wait for a
// signal, stop the parts. The control devices start after everything they lean on. Exit status 2
// stands for bad options or configuration, 1 for a machine that cannot be locked or a part that
// does not start.
int main(int argc, char** argv) {
    // Values start at 256, above any character code, so a long option can't be mistaken for 'h' or
    // for the '?' that getopt_long returns on an error.
    enum { O_ROOT = 256, O_VERSION, O_NODES, O_NPS, O_CPUS, O_CTLRS, O_DGQ, O_KERN, O_GPU, O_BAR1, O_DRIVES, O_DRIVE_SIZE, O_LBA, O_SED,
           O_HOST_MEM, O_DURABLE, O_FORCED, O_IO_THREADS, O_NO_FILES, O_FAULT, O_NPEM, O_FABRIC, O_FABRIC_TRANSPORT, O_NVMET,
           O_ROTATIONAL };
    // Each entry has a null flag pointer, so getopt_long returns the last field, which the switch
    // below matches. A new option needs its enum value, its entry here, its case and its usage
    // line. The all-zero entry ends the table.
    static const option options[] = {
        {"root", required_argument, nullptr, O_ROOT},
        {"kmod-version", required_argument, nullptr, O_VERSION},
        {"numa-nodes", required_argument, nullptr, O_NODES},
        {"amd-nps", required_argument, nullptr, O_NPS},
        {"cpus", required_argument, nullptr, O_CPUS},
        {"controllers", required_argument, nullptr, O_CTLRS},
        {"dg-queues", required_argument, nullptr, O_DGQ},
        {"kern-pages", required_argument, nullptr, O_KERN},
        {"gpu-pages", required_argument, nullptr, O_GPU},
        {"bar1-pages", required_argument, nullptr, O_BAR1},
        {"drives", required_argument, nullptr, O_DRIVES},
        {"drive-size", required_argument, nullptr, O_DRIVE_SIZE},
        {"lba-size", required_argument, nullptr, O_LBA},
        {"sed-drives", required_argument, nullptr, O_SED},
        {"npem-drives", required_argument, nullptr, O_NPEM},
        {"rotational-drives", required_argument, nullptr, O_ROTATIONAL},
        {"spdk-host-mem", required_argument, nullptr, O_HOST_MEM},
        {"durable", no_argument, nullptr, O_DURABLE},
        {"forced-dblfwd", required_argument, nullptr, O_FORCED},
        {"fabric-drives", required_argument, nullptr, O_FABRIC},
        {"fabric-transport", required_argument, nullptr, O_FABRIC_TRANSPORT},
        {"io-threads", no_argument, nullptr, O_IO_THREADS},
        {"no-vd-files", no_argument, nullptr, O_NO_FILES},
        {"fault", required_argument, nullptr, O_FAULT},
        {"nvmet", no_argument, nullptr, O_NVMET},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    KmodSimConfig config;
    EmulatedDrivesConfig drives_config;
    // Zero means --lba-size was not given; the option itself accepts only 512 and 4096.
    unsigned lba_size = 0;
    bool vd_files = true;
    bool nvmet = false;
    std::string fault;
    int opt;
    // getopt_long stores the table position of the matched long option here, which gives the error
    // message its name. The one short option, -h, returns before that message is reached.
    int index = 0;
    while ((opt = getopt_long(argc, argv, "h", options, &index)) != -1) {
        bool ok = true;
        switch (opt) {
        case O_ROOT: {
            // Makes the path absolute, as kmod_sim_check_config demands, and resolves symbolic
            // links. It returns null when the directory does not exist, so --root must name an
            // existing one. The result is allocated by realpath and freed here; freeing null does
            // nothing.
            char* real = realpath(optarg, nullptr);
            ok = real != nullptr;
            if (ok) config.root = real;
            std::free(real);
            break;
        }
        case O_VERSION: config.version_text = optarg; break;
        case O_NODES: ok = parse_number(optarg, &config.numa_nodes); break;
        case O_NPS: ok = parse_number(optarg, &config.amd_nps); break;
        case O_CPUS: ok = parse_number(optarg, &config.cpus); break;
        case O_CTLRS: ok = parse_number(optarg, &config.controllers); break;
        case O_DGQ: ok = parse_number(optarg, &config.dg_queues); break;
        case O_KERN: ok = parse_number(optarg, &config.kern_pgnr); break;
        case O_GPU: ok = parse_number(optarg, &config.gpu_pgnr); break;
        case O_BAR1: ok = parse_number(optarg, &config.bar1_pages); break;
        case O_DRIVES: ok = parse_number(optarg, &drives_config.drives); break;
        case O_DRIVE_SIZE: ok = parse_number(optarg, &drives_config.drive_bytes); break;
        case O_LBA: ok = parse_number(optarg, &lba_size) && (lba_size == 512 || lba_size == 4096); break;
        case O_SED: ok = parse_number(optarg, &drives_config.sed_drives); break;
        case O_NPEM: ok = parse_number(optarg, &drives_config.npem_drives); break;
        case O_ROTATIONAL: ok = parse_number(optarg, &drives_config.rotational_drives); break;
        case O_HOST_MEM: ok = parse_number(optarg, &config.spdk_host_mem_mib); break;
        case O_DURABLE: drives_config.durable = true; break;
        case O_FORCED: {
            std::string list = optarg;
            // For "0,3" the first pass parses "0" and moves pos to 2; the second finds no comma,
            // parses "3" and sets pos to 4, past the size of 3, which ends the loop. The
            // comparison is <= so that a trailing comma is caught: "0," leaves pos at 2, equal to
            // the size, and the empty piece fails to parse. A repeated option adds to the list.
            for (size_t pos = 0; ok && pos <= list.size();) {
                size_t comma = list.find(',', pos);
                int d = 0;
                ok = parse_number(list.substr(pos, comma - pos).c_str(), &d);
                drives_config.forced_dblfwd.push_back(d);
                pos = comma == std::string::npos ? list.size() + 1 : comma + 1;
            }
            break;
        }
        case O_FABRIC: ok = parse_number(optarg, &drives_config.fabric_drives); break;
        case O_FABRIC_TRANSPORT: drives_config.fabric_transport = optarg; break;
        case O_IO_THREADS: drives_config.io_backend = IoBackendKind::threads; break;
        case O_NO_FILES: vd_files = false; break;
        case O_FAULT: fault = optarg; break;
        case O_NVMET: nvmet = true; break;
        case 'h': usage(argv[0]); return 0;
        default: usage(argv[0]); return 2;
        }
        // Only options with a required argument can clear ok, so optarg is not null in this
        // message.
        if (!ok) {
            std::fprintf(stderr, "%s: bad value for --%s: %s\n", argv[0], options[index].name, optarg);
            return 2;
        }
    }
    if (optind != argc || config.root.empty()) {
        usage(argv[0]);
        return 2;
    }
    if (!fault.empty()) return kmod_fault_send(config.root, fault);
    std::string why;
    // Copied after the loop, so --root and --numa-nodes reach the drives wherever they stand on
    // the command line.
    drives_config.root = config.root;
    drives_config.numa_nodes = config.numa_nodes;
    // The shift is the base-2 logarithm of the block size: 512 is 1 << 9 and 4096 is 1 << 12. Zero
    // stands for no option given.
    drives_config.lba_shift = lba_size == 512 ? 9 : lba_size == 4096 ? 12 : 0;
    // The checks stop at the first failure, so why holds that one's reason. They run before
    // lock_machine, so rejected values leave no run directory or pid file behind.
    if (kmod_sim_check_config(config, &why) != 0 || kmod_block_layer_check_config(config, &why) != 0 ||
        emulated_drives_check_config(drives_config, &why) != 0) {
        std::fprintf(stderr, "%s: %s\n", argv[0], why.c_str());
        return 2;
    }
    // Must precede lock_machine, which builds the pid file's path from this root.
    qorin_set_platform_root(config.root);
    // The descriptor is deliberately not kept: it stays open until the process ends, and the lock
    // lasts as long.
    if (lock_machine(config.root, &why) < 0) {
        std::fprintf(stderr, "%s: %s\n", argv[0], why.c_str());
        return 1;
    }

    // Blocked before any thread starts, so that only sigwait below receives them.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    qorin_logging_setup("qorin_kmod_sim", qorin_platform_path("/var/log/qorin/qorin_kmod_sim.log"));

    // With --drives 4 and --fabric-drives 2, first_instance is 6, which leaves 0 to 5 to the
    // emulated drives.
    RemoteTargetsConfig remote_config;
    remote_config.root = config.root;
    // After the emulated drives' controllers, as the kernel numbers controllers connected later.
    remote_config.first_instance = drives_config.drives + drives_config.fabric_drives;
    const std::string fabrics = qorin_platform_path(REMOTE_TARGETS_FILE);
    // The file is optional: -ENOENT lets the start go on, while any other failure ends it with the
    // file's name and the reason.
    if (int rc = remote_targets_load(fabrics, remote_config.targets, &why); rc != 0 && rc != -ENOENT) {
        std::fprintf(stderr, "%s: %s: %s\n", argv[0], fabrics.c_str(), why.c_str());
        return 2;
    }

    // Declared before sim, as block is: KmodSim keeps references to both, and locals are destroyed
    // in reverse order, so sim goes first even on an early return.
    EmulatedNvmeDrives drives(drives_config);
    if (drives.start() != 0) return 1;
    RemoteTargets remote(remote_config);
    if (remote.start() != 0) return 1;
    KmodBlockLayerConfig block_config;
    block_config.root = config.root;
    block_config.fuse = vd_files;
    KmodQueueBlockLayer block(block_config);
    // The fault socket appears before the control devices, which appear last (peers wait for them
    // alone), but its commands are carried out only once the drives' queues are set up.
    KmodFaultControl faults(drives, config.root);
    faults.set_remote_targets(&remote);
    if (faults.start() != 0) return 1;
    // Before the control devices: a daemon that sees them may export at once.
    NvmetConfigfs configfs(config.root);
    // Without --nvmet the object exists but is never started; stop() is still called on it at the
    // end.
    if (nvmet && configfs.start() != 0) return 1;
    KmodSim sim(config, &drives, &block);
    // By the time this returns 0 the drives and the block layer are attached to the arena and the
    // sockets are in place. On failure it has logged the reason and undone its own part.
    if (sim.start() != 0) return 1;
    faults.serve();
    int sig = 0;
    // sigwait returns non-zero on an error, not on a signal, so the loop retries. A signal that
    // arrived during startup stayed pending because it was blocked, and is taken here at once.
    while (sigwait(&set, &sig) != 0) {
    }
    spdlog::info("Kernel-module stand-in stopping on signal {}", sig);
    // Fault commands end first, while the drives they act on still run. sim.stop() then joins the
    // connection threads and detaches the block layer and the drives from the arena, so it has to
    // come before drives.stop(). Its destructor calls stop() again, which finds nothing left to
    // do.
    faults.stop();
    sim.stop();
    configfs.stop();
    remote.stop();
    drives.stop();
    ::unlink(qorin_platform_path(PID_FILE).c_str());
    spdlog::shutdown();
    return 0;
}
