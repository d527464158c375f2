/*
 * Picks the YAML files that describe this machine's LEDs and loads them into one message. The
 * vendor list turns the DMI vendor text into a key, and the key is also the name of the directory
 * searched next. From there the path is either that directory's default file or a scan matching
 * entry names against the product name, which can pass the choice on to a family's index. The
 * query runs the whole lookup twice, first for the default file and then for the model file, and
 * reads the second over the first.
 */
#include "server/led/led_conf_files.h"

#include "server/led/qorin_led_manager.h"

#include "common/base/cpu_identity.h"
#include "common/base/platform_root.h"
#include "common/base/qorin_os_files.h"
#include "common/pci/host_identity.h"

#include <spdlog/spdlog.h>
#include <yaml-cpp/yaml.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <regex>
#include <vector>

namespace {

// unique_ptr calls its deleter only for a non-null pointer, so a failed opendir never reaches
// closedir.
struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

bool is_dot_entry(const char* name) { return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0; }

// Opens `dir`, or logs and gives the negated errno.
int open_dir(const std::string& dir, DirHandle& handle) {
    handle.reset(opendir(dir.c_str()));
    if (handle) return 0;
    // Saved first, because the logging call may change errno.
    const int err = errno;
    spdlog::warn("Failed to open {}: {}", dir, std::strerror(err));
    return -err;
}

// The vendor directory of this machine (config directory + vendor key), and its product name.
int resolve_vendor(std::string& vendor_dir, std::string& product) {
    std::string sys_vendor;
    // Both DMI texts are needed whichever file is wanted: without a product name the default file
    // is not found either.
    if (int rc = qorin_os_get_sysinfo(sys_vendor, "sys_vendor")) return rc;
    if (int rc = qorin_os_get_sysinfo(product, "product_name")) return rc;

    const std::string config_dir = qorin_platform_path(QORIN_LED_CONFIG_DIR);
    const std::string vendor_file = qorin_platform_path(QORIN_LED_VENDOR_FILE);
    if (!exists(vendor_file)) {
        spdlog::info("Missing vendor list in {}", config_dir);
        return -2;
    }
    std::string key;
    try {
        const YAML::Node doc = YAML::LoadFile(vendor_file);
        const YAML::Node vendors = doc["vendors"];
        if (!vendors) {
            spdlog::info("Not a LED supported vendor \"{}\"", sys_vendor);
            return -2;
        }
        // Decoded into an ordered map: vendors are tried in the byte order of their keys.
        const auto lists = vendors.as<std::map<std::string, std::vector<std::string>>>();
        for (const auto& [name, texts] : lists) {
            for (const std::string& text : texts) {
                // The comparison is exact, including case. A text listed under both "a" and "b"
                // selects "a".
                if (text == sys_vendor) {
                    key = name;
                    break;
                }
            }
            if (!key.empty()) break;
        }
    } catch (const std::exception& e) {
        spdlog::error("Failed to parse {}: {}", vendor_file, e.what());
        return -5;
    }
    if (key.empty()) {
        spdlog::info("Not a LED supported vendor \"{}\"", sys_vendor);
        return -2;
    }

    DirHandle dir;
    if (int rc = open_dir(config_dir, dir)) return rc;
    while (const dirent* entry = readdir(dir.get())) {
        if (key == entry->d_name) {
            // The configured directory ends in a slash, so the name is appended directly: key
            // "acme" gives ".../led_conf/acme".
            vendor_dir = config_dir + entry->d_name;
            return 0;
        }
    }
    return -2;
}

// The model file in the vendor directory whose name (before ".yaml") occurs in the product name,
// or the model family directory whose name occurs in it.
int lookup_model(std::string& path, const std::string& vendor_dir, const std::string& product) {
    DirHandle dir;
    if (int rc = open_dir(vendor_dir, dir)) return rc;
    // readdir promises no order, and the first match ends the scan. Names in one vendor directory
    // should therefore not both occur in one product name, as "X1" and "X10" do in "X100".
    while (const dirent* entry = readdir(dir.get())) {
        // "." would make every product name holding a dot a family of the vendor directory itself.
        if (is_dot_entry(entry->d_name)) continue;
        const std::string name = entry->d_name;
        const std::string full = vendor_dir + "/" + name;
        struct stat st {};
        // stat follows symbolic links, so a linked file or family directory counts as its target.
        // An entry that cannot be examined is skipped and the others still get their chance.
        if (stat(full.c_str(), &st) != 0) {
            spdlog::warn("Failed to stat {}: {}", full, std::strerror(errno));
            continue;
        }
        if (S_ISDIR(st.st_mode) && product.find(name) != std::string::npos) {
            // The family decides alone: the scan ends here, whatever it finds.
            std::string found;
            const int rc = get_led_indexed_conf(found, full);
            if (rc < 0) return rc;
            if (found.empty()) return -2;
            path = found;
            return 0;
        }
        const size_t suffix = name.find(".yaml");
        if (S_ISREG(st.st_mode) && suffix != std::string::npos &&
            product.find(name.substr(0, suffix)) != std::string::npos) {
            // For example, "AB12.yaml" is cut to "AB12", which occurs in the product name "Server
            // AB12 Gen2".
            path = full;
            return 0;
        }
    }
    return -2;
}

// Whole-string match of an ECMAScript expression; a bad expression throws std::regex_error, which
// the caller reports as a parse failure.
bool whole_match(const std::string& text, const std::string& expression) {
    return std::regex_match(text, std::regex(expression, std::regex::ECMAScript));
}

}  // namespace

int qorin_os_lookup_led_conf(std::string& path, bool default_file) {
    std::string vendor_dir;
    std::string product;
    if (int rc = resolve_vendor(vendor_dir, product)) return rc;
    if (!default_file) return lookup_model(path, vendor_dir, product);
    const std::string file = vendor_dir + "/default.yaml";
    if (!exists(file)) return -2;
    path = file;
    return 0;
}

int get_led_indexed_conf(std::string& path, const std::string& family_dir) {
    const std::string index_file = family_dir + "/index.yaml";
    if (!exists(index_file)) {
        spdlog::warn("Missing index.yaml in {}", family_dir);
        return -2;
    }
    try {
        const YAML::Node doc = YAML::LoadFile(index_file);
        const YAML::Node index = doc["index"];
        if (!index) {
            spdlog::warn("Invalid index.yaml header format in {}", family_dir);
            return -22;
        }
        if (!index.IsMap()) {
            spdlog::warn("Invalid index.yaml index format in {}", family_dir);
            return -22;
        }
        // Conditions within an entry must all hold, and the first entry that applies wins, so a
        // narrow entry has to stand before a broader one. Entries after the winner are not
        // checked, not even for their shape.
        for (const auto& entry : index) {
            const std::string key = entry.first.as<std::string>();
            const YAML::Node& cond = entry.second;
            // Without the size check, an entry with no conditions would apply to every machine.
            if (!cond.IsMap() || cond.size() == 0) {
                spdlog::warn("Invalid index.yaml attribute format in {}", family_dir);
                return -22;
            }
            bool applies = true;
            if (const YAML::Node sysinfo = cond["sysinfo"]) {
                for (const auto& attr : sysinfo) {
                    const std::string name = attr.first.as<std::string>();
                    std::string text;
                    const int rc = qorin_os_read(qorin_platform_path("/sys/class/dmi/id/") + name, text, true, false);
                    // An unreadable attribute fails the whole index rather than just this entry,
                    // so no later entry is tried.
                    if (rc != 0) {
                        spdlog::warn("Failed to get sysinfo attr {}, {}", name, std::strerror(-rc));
                        return -22;
                    }
                    if (!whole_match(text, attr.second.as<std::string>())) {
                        applies = false;
                        // Leaves only the attribute loop: the entry's remaining attributes are not
                        // read, so an unreadable one among them no longer matters.
                        break;
                    }
                }
            }
            // The CPU conditions are evaluated whatever the DMI attributes decided.
            if (const YAML::Node sku = cond["cpu_sku"]) {
                std::string klass;
                const int rc = qorin_os_get_cpu_sku(klass);
                // An unknown SKU class leaves the entry standing on its other conditions, unlike
                // an unreadable DMI attribute.
                if (rc != 0) spdlog::debug("Failed to get cpu sku {}", std::strerror(-rc));
                else if (klass != sku.as<std::string>()) applies = false;
            }
            if (const YAML::Node gen = cond["cpu_gen"]) {
                // The expression must cover the entire CPU name, so a fragment needs ".*" on both
                // sides. The SKU above is compared literally instead.
                if (!whole_match(qorinutils::get_cpu_name(), gen.as<std::string>())) applies = false;
            }
            if (applies) {
                // The file is not checked for existence here; a missing one shows up as a load
                // failure when it is read.
                path = family_dir + "/" + key + ".yaml";
                return 0;
            }
        }
    } catch (const std::exception& e) {
        spdlog::error("Failed to parse {}: {}", index_file, e.what());
        return -5;
    }
    spdlog::warn("No matched LED config in {}", family_dir);
    return -2;
}

// Succeeds when at least one of the two files is found and every file found can be read. After a
// failed read, `conf` may already hold part of the values.
int QorinLedManager::query_conf(qrapi::LedConfig& conf) {
    bool have_default = false;
    std::string default_file;
    if (qorin_os_lookup_led_conf(default_file, true) == 0) {
        std::string sys_vendor;
        if (qorin_os_get_sysinfo(sys_vendor, "sys_vendor") == 0) {
            spdlog::info("Read {} default LED config", sys_vendor);
            // A default file that exists but cannot be parsed ends the query, even if a model file
            // would have been found.
            if (int rc = _read_conf_val(conf, default_file, true)) return rc;
            have_default = true;
        }
    }
    std::string model_file;
    if (int rc = qorin_os_lookup_led_conf(model_file, false)) return have_default ? 0 : rc;
    spdlog::info("Read product LED config: {}", model_file);
    // Top-level scalar keys missing from the model file are reset to their type's default, not
    // kept: a slot_id_offset of 1 from the default file becomes 0 unless repeated. Entries of
    // led_bdf are appended to those already present.
    return _read_conf_val(conf, model_file, false);
}
