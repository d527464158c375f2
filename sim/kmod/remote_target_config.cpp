/*
 * Turns the JSON description of remote targets into RemoteTargetConfig records. Loading reads the
 * file and hands its text to the parser, which walks the targets, then each one's subsystems with
 * their namespaces, then its referrals. Parsing stops at the first violation, puts a sentence in
 * why and returns -EINVAL. The result grows in a local vector that is moved to the caller's at the
 * very end, so a rejected description leaves the caller's vector as it was.
 */
#include "sim/kmod/remote_target_config.h"

#include "common/base/qorin_os_files.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <set>
#include <tuple>

namespace {

using json = nlohmann::json;

constexpr size_t NQN_MAX = 223;
constexpr uint32_t NSID_MAX = 1024;

// Texts that end up in the kernel's comma-separated option string must not carry a separator.
bool option_safe(const std::string& s) {
    // An empty text counts as unusable, so an explicit "trsvcid": "" is refused rather than
    // replaced by the default.
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (c <= ' ' || c >= 0x7f || c == ',' || c == '=') return false;
    return true;
}

// FNV-1a: a WWID that stays with the namespace across runs.
std::string derived_wwid(const std::string& nqn, uint32_t nsid) {
    // The hash runs over the NQN, a '/' and the decimal nsid, so the same NQN and nsid under two
    // targets give the same WWID. The result is "eui." and 16 zero-padded hex digits, 20
    // characters in all.
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : nqn + "/" + std::to_string(nsid)) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    char text[32];
    std::snprintf(text, sizeof(text), "eui.%016llx", static_cast<unsigned long long>(h));
    return text;
}

// Returns false for a value of the wrong type as well as for a missing required key. A missing
// optional key leaves out alone, which is how defaults set beforehand survive.
bool text_field(const json& o, const char* key, std::string& out, bool required) {
    const auto it = o.find(key);
    if (it == o.end()) return !required;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

}  // namespace

int remote_targets_parse(const std::string& text, std::vector<RemoteTargetConfig>& out, std::string* why) {
    auto bad = [why](const std::string& what) {
        *why = what;
        return -EINVAL;
    };
    // With exceptions switched off, malformed text comes back as a discarded value, which the next
    // line tests.
    const json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return bad("not a JSON object");
    const auto targets = doc.find("targets");
    if (targets == doc.end() || !targets->is_array()) return bad("\"targets\" must be an array");
    std::vector<RemoteTargetConfig> result;
    std::set<std::tuple<std::string, std::string, std::string>> addresses;
    for (const json& t : *targets) {
        if (!t.is_object()) return bad("a target must be an object");
        RemoteTargetConfig c;
        if (!text_field(t, "transport", c.transport, true) || (c.transport != "tcp" && c.transport != "rdma"))
            return bad("a target's \"transport\" must be \"tcp\" or \"rdma\"");
        if (!text_field(t, "traddr", c.traddr, true) || !option_safe(c.traddr))
            return bad("a target needs a \"traddr\" without spaces, commas or '='");
        if (!text_field(t, "trsvcid", c.trsvcid, false) || !option_safe(c.trsvcid))
            return bad("a target's \"trsvcid\" must be a text without spaces, commas or '='");
        if (!text_field(t, "adrfam", c.adrfam, false) || (c.adrfam != "ipv4" && c.adrfam != "ipv6"))
            return bad("a target's \"adrfam\" must be \"ipv4\" or \"ipv6\"");
        // Transport, address and service must be unique together because a connect looks a target
        // up by these three; adrfam does not count.
        if (!addresses.emplace(c.transport, c.traddr, c.trsvcid).second)
            return bad("two targets at " + c.transport + ":" + c.traddr + "/" + c.trsvcid);
        std::set<std::string> nqns;
        for (const json& s : t.value("subsystems", json::array())) {
            RemoteSubsystemConfig sc;
            if (!s.is_object() || !text_field(s, "nqn", sc.nqn, true) || !option_safe(sc.nqn) || sc.nqn.size() > NQN_MAX)
                return bad("a subsystem needs an \"nqn\" of at most 223 characters without spaces, commas or '='");
            if (!nqns.insert(sc.nqn).second) return bad("subsystem " + sc.nqn + " listed twice");
            std::set<uint32_t> nsids;
            for (const json& n : s.value("namespaces", json::array())) {
                RemoteNamespaceConfig nc;
                if (!n.is_object()) return bad("a namespace must be an object");
                uint64_t lba = 512;
                // A missing key keeps 512; a negative, fractional or textual value becomes 0 and
                // fails the check below.
                if (const auto l = n.find("lba_size"); l != n.end()) lba = l->is_number_unsigned() ? l->get<uint64_t>() : 0;
                if (lba != 512 && lba != 4096) return bad("a namespace's \"lba_size\" must be 512 or 4096");
                nc.lba_shift = lba == 512 ? 9 : 12;
                const auto nsid = n.find("nsid");
                const auto size = n.find("size");
                if (nsid == n.end() || !nsid->is_number_unsigned() || *nsid == 0 || *nsid > NSID_MAX)
                    return bad("a namespace needs an \"nsid\" of 1..1024");
                nc.nsid = nsid->get<uint32_t>();
                if (!nsids.insert(nc.nsid).second) return bad("namespace " + std::to_string(nc.nsid) + " listed twice");
                // 1 MiB is 1048576 bytes: exactly that passes with either block size, while
                // 1049088 (512 more) passes only with 512-byte blocks.
                if (size == n.end() || !size->is_number_unsigned() || size->get<uint64_t>() < (1u << 20) ||
                    size->get<uint64_t>() % lba != 0)
                    return bad("a namespace's \"size\" must be a multiple of its block size and at least 1 MiB");
                nc.bytes = size->get<uint64_t>();
                if (!text_field(n, "wwid", nc.wwid, false) || (n.contains("wwid") && !option_safe(nc.wwid)))
                    return bad("a namespace's \"wwid\" must be a text without spaces");
                // An explicit empty "wwid" was refused above, so an empty text here means the key
                // is absent.
                if (nc.wwid.empty()) nc.wwid = derived_wwid(sc.nqn, nc.nsid);
                sc.namespaces.push_back(nc);
            }
            c.subsystems.push_back(std::move(sc));
        }
        for (const json& r : t.value("referrals", json::array())) {
            // A referral without "trsvcid" gets 8009, whereas a target starts from 4420. The
            // presets pass through the same checks as given values.
            RemoteReferralConfig rc{"", "", "8009", "ipv4"};
            if (!r.is_object() || !text_field(r, "transport", rc.transport, true) ||
                (rc.transport != "tcp" && rc.transport != "rdma") || !text_field(r, "traddr", rc.traddr, true) ||
                !option_safe(rc.traddr) || !text_field(r, "trsvcid", rc.trsvcid, false) || !option_safe(rc.trsvcid) ||
                !text_field(r, "adrfam", rc.adrfam, false) || (rc.adrfam != "ipv4" && rc.adrfam != "ipv6"))
                return bad("a referral needs a \"transport\" (tcp or rdma) and a \"traddr\"");
            c.referrals.push_back(rc);
        }
        result.push_back(std::move(c));
    }
    out = std::move(result);
    return 0;
}

int remote_targets_load(const std::string& path, std::vector<RemoteTargetConfig>& out, std::string* why) {
    std::string text;
    const int rc = qorin_os_read(path, text, false, false);
    // A missing file is passed on as -ENOENT with why untouched, so the caller can tell it from a
    // broken one; other read errors become -EINVAL.
    if (rc == -ENOENT) return rc;
    if (rc != 0) {
        *why = "cannot read " + path;
        return -EINVAL;
    }
    return remote_targets_parse(text, out, why);
}
