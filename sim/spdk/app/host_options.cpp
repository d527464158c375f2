// qorin_spdk_host's options.
#include "sim/spdk/app/host_options.h"

#include "sim/spdk/dma_heap.h"

#include <getopt.h>
#include <stdlib.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <set>
#include <sstream>

namespace {

// Turns the command line into SimSpdkHostOptions and supplies the usage text. sim_spdk_host_parse
// fills the result as it reads and returns -EINVAL with a message at the first bad value, so after
// a failure the result is partly filled. Each value is checked where it is read; rules between
// options are checked after the loop, which makes their order on the command line irrelevant.
// Cores and nodes are collected apart and paired at the end.
constexpr uint32_t MAX_CORES = 1024;

// The whole text has to be the number: "12k", " 12" and an empty text fail, as does a value too
// large for T or a minus sign on an unsigned type. After a failure out may already have changed,
// as with "12k", which leaves 12.
template <typename T>
bool parse_number(std::string_view text, T* out, int base = 10)
{
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), *out, base);
    return ec == std::errc() && p == text.data() + text.size() && !text.empty();
}

std::vector<std::string> split(const std::string& text, char sep)
{
    std::vector<std::string> parts;
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, sep))
        parts.push_back(part);
    // getline yields no empty part after a final separator. Adding it turns "a," into "a" and "",
    // so that callers can refuse the stray comma. An empty text gives no parts at all.
    if (!text.empty() && text.back() == sep)
        parts.emplace_back();
    return parts;
}

bool parse_seconds(const char* text, double* out)
{
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it on success.
    errno = 0;
    double v = std::strtod(text, &end);
    // The negated comparison also refuses NaN, and the upper bound infinity.
    if (errno != 0 || end == text || *end != '\0' || !(v > 0) || v > 1e6)
        return false;
    *out = v;
    return true;
}

}  // namespace

// Gives the cores in ascending order without duplicates, and leaves the output untouched on
// failure.
bool sim_spdk_parse_core_mask(const std::string& text, std::vector<uint32_t>* cores)
{
    std::set<uint32_t> set;
    // The brackets alone tell a list from a mask: "[10]" is core 10, while "10" is hexadecimal and
    // means core 4.
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
        for (const std::string& item : split(text.substr(1, text.size() - 2), ',')) {
            size_t dash = item.find('-');
            uint32_t first = 0, last = 0;
            if (dash == std::string::npos) {
                if (!parse_number(item, &first))
                    return false;
                last = first;
            } else if (!parse_number(std::string_view(item).substr(0, dash), &first) ||
                       !parse_number(std::string_view(item).substr(dash + 1), &last) || last < first) {
                return false;
            }
            // Checking last is enough, as first is not above it. It also keeps the loop below
            // short and its counter from wrapping.
            if (last >= MAX_CORES)
                return false;
            for (uint32_t c = first; c <= last; ++c)
                set.insert(c);
        }
    } else {
        std::string_view hex(text);
        // A bare "0x" keeps its prefix and then fails on the x.
        if (hex.size() > 2 && hex[0] == '0' && (hex[1] == 'x' || hex[1] == 'X'))
            hex.remove_prefix(2);
        // Each digit covers four cores, so 256 digits reach core 1023. Leading zeros count towards
        // the limit.
        if (hex.empty() || hex.size() > MAX_CORES / 4)
            return false;
        for (size_t i = 0; i < hex.size(); ++i) {
            uint32_t digit = 0;
            if (!parse_number(hex.substr(i, 1), &digit, 16))
                return false;
            // The leftmost digit is the highest: in 0x1F the 1 has base 4 and gives core 4, the F
            // has base 0 and gives cores 0 to 3.
            uint32_t base = static_cast<uint32_t>(hex.size() - 1 - i) * 4;
            for (uint32_t bit = 0; bit < 4; ++bit)
                if (digit >> bit & 1)
                    set.insert(base + bit);
        }
    }
    // "0" and "[]" are well formed but name no core.
    if (set.empty())
        return false;
    cores->assign(set.begin(), set.end());
    return true;
}

// The text is not derived from the option table or the checks in the parser, so a changed option,
// limit or default needs a change here too.
std::string sim_spdk_host_usage(const char* prog)
{
    return std::string("Usage: ") + prog +
           " [options]\n"
           "Plays an operator's SPDK application on the SPDK stand-in: serves JSON-RPC, loads bdev modules and\n"
           "runs I/O on their bdevs, until SIGINT or SIGTERM (or the end of --workload).\n"
           "  --root DIR          the simulated machine: DMA memory from its host memory (qorin_kmod_sim);\n"
           "                      loaded modules with a root setter (qorin_spdk_set_platform_root) get DIR\n"
           "  --mem-part I/N      DMA memory from part I of N equal parts of the machine's host memory, so that\n"
           "                      applications running at once each have their own (default 0/1)\n"
           "  -m CORES            core mask (0xF) or list ([0,2-3]) of the reactors (default 0x1)\n"
           "  --core-nodes LIST   NUMA node of each core, in core order (default: all 0), e.g. 0,0,1,1\n"
           "  -r SOCKET           JSON-RPC socket (default DIR/var/tmp/spdk.sock)\n"
           "  --json FILE         replay a saved configuration once started; a failed call fails the start\n"
           "  --wait-for-rpc      start the framework on the framework_start_init call\n"
           "  -L FLAG             enable a log flag (and print INFO and DEBUG records)\n"
           "  --load LIB          load a bdev module library before the bdev subsystem starts\n"
           "  --workload KIND     verify, randread, randwrite or randrw once started, then exit\n"
           "  --bdev NAMES        the workload's bdevs, comma-separated\n"
           "  --qd N              I/Os in flight per job (default 8)\n"
           "  --io-size BYTES     size of each I/O (default 4096)\n"
           "  --ios N | --time S  I/Os over all jobs, or seconds, of the workload\n"
           "  --seed N            the workload's seed (default 1)\n"
           "  --wait-bdevs        start the workload once all of its bdevs exist (a standby application)\n"
           "  -h, --help          this text\n";
}

int sim_spdk_host_parse(int argc, char** argv, SimSpdkHostOptions* out, std::string* error)
{
    // Starting at 256 keeps these apart from the character codes of the short options. The order
    // matters as well: the loop takes everything from O_BDEV to O_WAIT_BDEVS for a workload
    // option, so a new one belongs inside that span and any other outside it.
    enum {
        O_ROOT = 256, O_NODES, O_JSON, O_WAIT, O_LOAD, O_WORKLOAD, O_BDEV, O_QD, O_IO_SIZE, O_IOS, O_TIME, O_SEED,
        O_WAIT_BDEVS, O_MEM_PART
    };
    static const option options[] = {
        {"root", required_argument, nullptr, O_ROOT},
        {"core-nodes", required_argument, nullptr, O_NODES},
        {"json", required_argument, nullptr, O_JSON},
        {"wait-for-rpc", no_argument, nullptr, O_WAIT},
        {"load", required_argument, nullptr, O_LOAD},
        {"workload", required_argument, nullptr, O_WORKLOAD},
        {"bdev", required_argument, nullptr, O_BDEV},
        {"qd", required_argument, nullptr, O_QD},
        {"io-size", required_argument, nullptr, O_IO_SIZE},
        {"ios", required_argument, nullptr, O_IOS},
        {"time", required_argument, nullptr, O_TIME},
        {"seed", required_argument, nullptr, O_SEED},
        {"wait-bdevs", no_argument, nullptr, O_WAIT_BDEVS},
        {"mem-part", required_argument, nullptr, O_MEM_PART},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    *out = SimSpdkHostOptions{};
    // Core 0 alone, unless -m replaces it.
    std::vector<uint32_t> cores{0};
    std::vector<int> nodes;
    bool workload_option = false;
    auto bad = [error](const std::string& why) {
        *error = why;
        return -EINVAL;
    };
    SimWorkloadOptions& w = out->workload_options;
    optind = 0;  // getopt starts afresh
    // Keeps getopt from printing its own messages; the caller gets the text through error.
    opterr = 0;
    int opt;
    while ((opt = getopt_long(argc, argv, "hm:r:L:", options, nullptr)) != -1) {
        std::string arg = optarg != nullptr ? optarg : "";
        // Only noted here, because --workload may still follow.
        workload_option = workload_option || (opt >= O_BDEV && opt <= O_WAIT_BDEVS);
        switch (opt) {
        case O_ROOT: {
            // The path has to exist. With a null buffer realpath allocates the result, which is
            // freed below.
            char* real = realpath(optarg, nullptr);
            if (real == nullptr)
                return bad("--root " + arg + ": " + std::strerror(errno));
            out->root = real;
            free(real);
            break;
        }
        case 'm':
            if (!sim_spdk_parse_core_mask(arg, &cores))
                return bad("-m " + arg + ": no core mask (0xF) or core list ([0,2-3]) of cores below 1024");
            break;
        case O_NODES:
            // A repeated option replaces the earlier list. An empty list counts as not given, so
            // all cores get node 0.
            nodes.clear();
            for (const std::string& item : split(arg, ',')) {
                int node = 0;
                if (!parse_number(item, &node) || node < 0 || node >= 128)
                    return bad("--core-nodes " + arg + ": nodes are numbers 0..127, comma-separated");
                nodes.push_back(node);
            }
            break;
        case 'r': out->rpc_socket = arg; break;
        case O_JSON: out->json_config = arg; break;
        case O_WAIT: out->wait_for_rpc = true; break;
        case 'L': out->log_flags.push_back(arg); break;
        case O_LOAD: out->loads.push_back(arg); break;
        case O_WORKLOAD:
            if (!sim_workload_kind_from(arg, &w.kind))
                return bad("--workload " + arg + ": verify, randread, randwrite or randrw");
            out->workload = true;
            break;
        case O_BDEV:
            // An empty argument gives no names and passes here; the check for missing bdevs after
            // the loop catches it.
            w.bdevs = split(arg, ',');
            for (const std::string& name : w.bdevs)
                if (name.empty())
                    return bad("--bdev " + arg + ": empty bdev name");
            break;
        case O_QD:
            if (!parse_number(arg, &w.queue_depth) || w.queue_depth == 0 || w.queue_depth > 4096)
                return bad("--qd " + arg + ": 1..4096");
            break;
        case O_IO_SIZE:
            // 1536 passes as three times 512 and 1000 does not; the upper limit is 16777216 bytes.
            if (!parse_number(arg, &w.io_size) || w.io_size == 0 || w.io_size % 512 != 0 || w.io_size > (16u << 20))
                return bad("--io-size " + arg + ": a multiple of 512 up to 16 MiB");
            break;
        case O_IOS:
            // Zero is refused because the check after the loop reads it as --ios not given.
            if (!parse_number(arg, &w.ios) || w.ios == 0)
                return bad("--ios " + arg + ": a positive number");
            break;
        case O_TIME:
            if (!parse_seconds(optarg, &w.seconds))
                return bad("--time " + arg + ": positive seconds");
            break;
        case O_SEED:
            if (!parse_number(arg, &w.seed))
                return bad("--seed " + arg + ": a number");
            break;
        case O_WAIT_BDEVS: out->wait_bdevs = true; break;
        case O_MEM_PART: {
            if (!qorin_spdk_sim::dma_heap_parse_part(arg, &out->memory_part, &out->memory_parts))
                return bad("--mem-part " + arg + ": I/N with I below N");
            break;
        }
        // Ends the parse at once with success: later arguments are not looked at, the checks below
        // are skipped and out->cores stays empty.
        case 'h': out->help = true; return 0;
        default:
            return bad(std::string("unknown option or missing value: ") + (optind > 0 ? argv[optind - 1] : ""));
        }
    }
    // getopt_long moves arguments that are no options to the end, so any that remain show here.
    if (optind != argc)
        return bad(std::string("unexpected argument: ") + argv[optind]);
    // Counted against the cores without duplicates: -m [0,0,1] needs two nodes.
    if (!nodes.empty() && nodes.size() != cores.size())
        return bad("--core-nodes names " + std::to_string(nodes.size()) + " node(s) for " +
                   std::to_string(cores.size()) + " core(s)");
    // Nodes go to the cores in ascending order, not as typed: -m [3,1] with --core-nodes 0,1 puts
    // core 1 on node 0 and core 3 on node 1.
    for (size_t i = 0; i < cores.size(); ++i)
        out->cores.push_back(SimSpdkCore{cores[i], nodes.empty() ? 0 : nodes[i]});
    if (workload_option && !out->workload)
        return bad("--bdev, --qd, --io-size, --ios, --time, --seed and --wait-bdevs belong to --workload");
    if (out->workload) {
        if (w.bdevs.empty())
            return bad("--workload needs --bdev");
        // The two sides are equal when both limits or neither was given, so exactly one has to be
        // set.
        if ((w.ios != 0) == (w.seconds > 0))
            return bad("--workload needs either --ios or --time");
    }
    return 0;
}
