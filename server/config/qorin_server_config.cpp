/*
 * Turns the settings file into a flat map of text entries and converts an entry to a type only
 * when it is read. The built-in defaults go into the map first and a load lays the file's entries
 * over them, so a setting the file leaves out still has a value. One mutex guards the map between
 * reloads and typed reads.
 */
#include "server/config/qorin_server_config.h"

#include "common/base/platform_root.h"
#include "common/base/qorin_os_files.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>

std::shared_ptr<QorinServerConfig> g_gsconf;

namespace {

// Whitespace as the C locale has it: blank, tab, LF, VT, FF, CR.
bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// QorinServerConfig::get looks only in "global", so a setting must be listed there. A misspelt key
// raises no error: it reads as 0, false or an empty string.
ConfigSections server_defaults() {
    return {{"global",
             {
                 {"server_addr", "127.0.0.1"},
                 {"enable_ssl", "false"},
                 {"root_ca", "/etc/qorin/ssl/ca.crt"},
                 {"server_crt", "/etc/qorin/ssl/server.crt"},
                 {"server_key", "/etc/qorin/ssl/server.key"},
                 {"rpc_shutdown_timeout_seconds", "30"},
                 {"enable_ctlr_breaker", "false"},
                 {"target_ctlr_id", "0"},
                 {"server_auto_dblfwd", "true"},
                 {"all_auto_dblfwd", "false"},
                 {"sed_unlock_script", ""},
                 {"enable_ure_repair", "true"},
                 {"auto_fix_lba_alert", "true"},
                 {"enable_dsm_dealloc", "true"},
                 {"enable_error_injection", "false"},
                 {"enable_vd_transform", "true"},
                 {"pd_timeout_sec", "30"},
                 {"pd_hotplug_timeout", "15"},
             }}};
}

}  // namespace

std::unique_ptr<ConfigParser> ConfigParser::New(const ConfigSections& defaults) {
    auto parser = std::make_unique<ConfigParser>();
    // Filled without the mutex, since no other thread can have the new parser yet.
    for (const auto& [section, keys] : defaults) {
        for (const auto& [key, value] : keys) parser->values[section + "-" + key] = value;
    }
    return parser;
}

bool ConfigParser::readfile(const std::string& path, std::map<std::string, std::string>& out) {
    std::string text;
    if (qorin_os_read(path, text, true, true) != 0) return false;

    std::string section;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;

        // Blanks count nowhere, not even inside a value; a CR line end goes with them.
        line.erase(std::remove_if(line.begin(), line.end(), is_space), line.end());
        // A '#' counts only at the start of a line: "a=1 # x" is kept as "1#x", which still reads
        // as the int 1.
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[' && line.back() == ']' && line.size() >= 2) {
            section = line.substr(1, line.size() - 2);
            continue;
        }
        const size_t eq = line.find('=');
        if (eq == std::string::npos || eq == 0) continue;
        // The split is at the first '=', so "a=b=c" gives "b=c", and "a=" gives an empty text that
        // replaces the default. Keys above the first section header go under "-key", where
        // "global" reads miss them.
        out.emplace(section + "-" + line.substr(0, eq), line.substr(eq + 1));
    }
    return true;
}

bool ConfigParser::load(const std::string& path) {
    // Parsed into a local map before locking, so readers never wait for the disk and a failed read
    // leaves the values untouched.
    std::map<std::string, std::string> read;
    if (!readfile(path, read)) return false;
    std::lock_guard<std::mutex> g(mutex);
    for (auto& [name, value] : read) values[name] = std::move(value);
    return true;
}

std::string& ConfigParser::entry(const std::string& section, const std::string& key) {
    return values[section + "-" + key];
}

template <>
int ConfigParser::get<int>(const std::string& section, const std::string& key) {
    // Held until the conversion is done: entry() may insert into the map, and its reference points
    // at text a load could replace.
    std::lock_guard<std::mutex> g(mutex);
    const std::string& text = entry(section, key);
    // Only a lower-case "0x" selects base 16: "0x1F" reads as 31, but "0X1F" stops at the X and
    // reads as 0.
    const int base = text.find("0x") != std::string::npos ? 16 : 10;
    const long long value = std::strtoll(text.c_str(), nullptr, base);
    return static_cast<int>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

template <>
bool ConfigParser::get<bool>(const std::string& section, const std::string& key) {
    std::lock_guard<std::mutex> g(mutex);
    std::string text = entry(section, key);
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    return text == "true" || text == "1";
}

template <>
std::string ConfigParser::get<std::string>(const std::string& section, const std::string& key) {
    std::lock_guard<std::mutex> g(mutex);
    const std::string& text = entry(section, key);
    // Text from the file has already lost its blanks, so this cut at the first one matters only
    // for defaults.
    return text.substr(0, std::find_if(text.begin(), text.end(), is_space) - text.begin());
}

// `defaults` is declared before `parser` in the class and so is built first, as New reads it here.
QorinServerConfig::QorinServerConfig() : defaults(server_defaults()), parser(ConfigParser::New(defaults)) {
    if (!parser->load(qorin_platform_path(QORIN_SERVER_CONFIG_PATH))) {
        spdlog::debug("[QorinServerConfig] fail to load config");
    }
}

bool QorinServerConfig::reload() {
    if (parser->load(qorin_platform_path(QORIN_SERVER_CONFIG_PATH))) return true;
    spdlog::error("[QorinServerConfig] Failed to reload config");
    return false;
}
