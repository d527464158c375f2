// The management daemon's settings file /etc/qorin/qorinserver.conf: an INI-style text read at
// start and on every SIGHUP. `ConfigParser` keeps every entry as text under "<section>-<key>";
// `QorinServerConfig` holds the built-in defaults of section "global" and answers typed reads.
#pragma once

#include <concepts>
#include <map>
#include <memory>
#include <mutex>
#include <string>

inline constexpr const char* QORIN_SERVER_CONFIG_PATH = "/etc/qorin/qorinserver.conf";

// Section name to (key to default text).
using ConfigSections = std::map<std::string, std::map<std::string, std::string>>;

class ConfigParser {
public:
    // A parser holding every default under its entry name.
    static std::unique_ptr<ConfigParser> New(const ConfigSections& defaults);

    // Reads `path` and, only when that succeeded, adds or replaces each entry read; entries the file
    // no longer has keep their value. All entries of one load become visible to readers together.
    bool load(const std::string& path);
    // Parses `path` into `out` (first line of an entry wins); false when the file cannot be read.
    static bool readfile(const std::string& path, std::map<std::string, std::string>& out);

    // Typed reads of an entry (created empty when missing): int (base 16 when the text holds "0x",
    // else 10; 0 for no number, clamped to 32 bits), bool ("true" or "1" in any case) and string.
    template <typename T>
    T get(const std::string& section, const std::string& key);
    template <typename T>
        requires std::same_as<T, bool>
    T get(const std::string& key) {
        return get<bool>("global", key);
    }

private:
    std::string& entry(const std::string& section, const std::string& key);

    std::mutex mutex;
    std::map<std::string, std::string> values;
};

template <>
int ConfigParser::get<int>(const std::string& section, const std::string& key);
template <>
bool ConfigParser::get<bool>(const std::string& section, const std::string& key);
template <>
std::string ConfigParser::get<std::string>(const std::string& section, const std::string& key);

class QorinServerConfig {
public:
    // The defaults of the eighteen settings, then the file over them when it can be read.
    QorinServerConfig();

    template <typename T>
    T get(const std::string& key) {
        return parser->get<T>("global", key);
    }
    // Reads the file again (SIGHUP); false when it cannot be read, and the values held stand.
    bool reload();

    const ConfigSections defaults;
    const std::unique_ptr<ConfigParser> parser;
};

// Created first thing in main; every user reads the settings through it.
extern std::shared_ptr<QorinServerConfig> g_gsconf;
