// The server settings file: defaults, the reader's line rules, typed reads and reloads.
#include "server/config/qorin_server_config.h"

#include "common/base/qorin_os_files.h"

#include "tests/support/log_capture.h"
#include "tests/support/temp_root.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <filesystem>
#include <string>
#include <thread>
#include <variant>

namespace {

using Value = std::variant<int, bool, std::string>;

// Gives each test its own root directory, so the settings file a test writes or removes is never
// the one of the machine.
class ServerSettingsTest : public testing::Test {
protected:
    void SetUp() override {
        // With an empty root the next line would create /etc/qorin on the machine itself.
        ASSERT_FALSE(root.path().empty());
        std::filesystem::create_directories(root.path() + "/etc/qorin");
    }
    // The configured path is absolute, so it is appended to the root as it stands.
    std::string path() const { return root.path() + QORIN_SERVER_CONFIG_PATH; }
    void put_file(const std::string& text) const { ASSERT_EQ(qorin_os_write(path(), text, false, true, 0644), 0); }

    // Picks the typed getter by the type `like` holds; its value is not looked at. This lets one
    // table mix integers, booleans and strings.
    static Value read(QorinServerConfig& config, const std::string& key, const Value& like) {
        if (std::holds_alternative<int>(like)) return config.get<int>(key);
        if (std::holds_alternative<bool>(like)) return config.get<bool>(key);
        return config.get<std::string>(key);
    }

    TempPlatformRoot root;
};

TEST_F(ServerSettingsTest, DefaultsWithoutFile) {
    LogCapture log;
    QorinServerConfig config;
    // The constructor already tries to load the file. That it is missing is logged at debug level
    // and leaves the defaults in force.
    EXPECT_EQ(log.lines().back(), (CapturedLine{spdlog::level::debug, "[QorinServerConfig] fail to load config"}));
    // Strings are spelled out as std::string because the variant also holds bool, and under older
    // conversion rules a bare literal would have become one.
    const std::pair<const char*, Value> defaults[] = {
        {"server_addr", std::string("127.0.0.1")},
        {"enable_ssl", false},
        {"root_ca", std::string("/etc/qorin/ssl/ca.crt")},
        {"server_crt", std::string("/etc/qorin/ssl/server.crt")},
        {"server_key", std::string("/etc/qorin/ssl/server.key")},
        {"rpc_shutdown_timeout_seconds", 30},
        {"enable_ctlr_breaker", false},
        {"target_ctlr_id", 0},
        {"server_auto_dblfwd", true},
        {"all_auto_dblfwd", false},
        {"sed_unlock_script", std::string()},
        {"enable_ure_repair", true},
        {"auto_fix_lba_alert", true},
        {"enable_dsm_dealloc", true},
        {"enable_error_injection", false},
        {"enable_vd_transform", true},
        {"pd_timeout_sec", 30},
        {"pd_hotplug_timeout", 15},
    };
    // Equals the number of rows above, so a default added without a row here fails the test.
    EXPECT_EQ(config.defaults.at("global").size(), 18u);
    // The value serves twice: its type chooses the getter, and it is the expected result.
    for (const auto& [key, value] : defaults) EXPECT_EQ(read(config, key, value), value) << key;
    // The integer settings that users read on the parser itself.
    EXPECT_EQ(config.parser->get<int>("global", "pd_hotplug_timeout"), 15);
    EXPECT_FALSE(config.parser->get<bool>("enable_ssl"));
}

// Blanks are dropped throughout a line, so "[ glo bal ]" opens the global section and "/bin/unlock
// --all" loses its space. A # counts as a comment only at the start of a line, and a value runs
// from the first equals sign to the end. Within one load the first line for a key wins, even if
// its section is opened twice.
TEST_F(ServerSettingsTest, FileForms) {
    struct Case {
        const char* name;
        const char* file;
        const char* key;
        // Also decides which typed getter reads the key.
        Value expected;
    };
    // A key present in the file replaces the default even if its value is no number: "abc" and an
    // empty value read as 0, not 30. Digits count up to the first foreign character, so "45x" is
    // 45, and 0x2d is read as hexadecimal 45. Values beyond the int range stop at INT_MAX or
    // INT_MIN. TRUE and 1 are true, while yes and off read as false.
    const Case cases[] = {
        {"plain", "[global]\npd_timeout_sec=45\n", "pd_timeout_sec", 45},
        {"blanks", "[global]\n  pd_timeout_sec = 45 \n", "pd_timeout_sec", 45},
        {"hex", "[global]\npd_timeout_sec=0x2d\n", "pd_timeout_sec", 45},
        {"trailing letter", "[global]\npd_timeout_sec=45x\n", "pd_timeout_sec", 45},
        {"letters", "[global]\npd_timeout_sec=abc\n", "pd_timeout_sec", 0},
        {"empty value", "[global]\npd_timeout_sec=\n", "pd_timeout_sec", 0},
        {"negative", "[global]\ntarget_ctlr_id=-2\n", "target_ctlr_id", -2},
        {"too large", "[global]\npd_timeout_sec=99999999999\n", "pd_timeout_sec", INT_MAX},
        {"too small", "[global]\npd_timeout_sec=-99999999999\n", "pd_timeout_sec", INT_MIN},
        {"TRUE", "[global]\nenable_ssl=TRUE\n", "enable_ssl", true},
        {"1", "[global]\nenable_ssl=1\n", "enable_ssl", true},
        {"yes", "[global]\nenable_ssl=yes\n", "enable_ssl", false},
        {"off", "[global]\nserver_auto_dblfwd=off\n", "server_auto_dblfwd", false},
        {"before any section", "enable_ssl=true\n[global]\n", "enable_ssl", false},
        {"other section", "[other]\nenable_ssl=true\n", "enable_ssl", false},
        {"section ends", "[global]\n[other]\nenable_ssl=true\n", "enable_ssl", false},
        {"section with blanks", "[ glo bal ]\nenable_ssl=true\n", "enable_ssl", true},
        {"first line wins", "[global]\npd_timeout_sec=45\npd_timeout_sec=50\n", "pd_timeout_sec", 45},
        {"first wins across sections", "[global]\npd_timeout_sec=45\n[x]\n[global]\npd_timeout_sec=50\n",
         "pd_timeout_sec", 45},
        {"no trailing comment", "[global]\nserver_addr = 10.0.0.1 #primary\n", "server_addr",
         std::string("10.0.0.1#primary")},
        {"comment line", "[global]\n#server_addr=10.0.0.1\n  # pd_timeout_sec=45\n", "server_addr",
         std::string("127.0.0.1")},
        {"further equals", "[global]\nsed_unlock_script=/bin/unlock=a\n", "sed_unlock_script",
         std::string("/bin/unlock=a")},
        {"value blanks vanish", "[global]\nsed_unlock_script=/bin/unlock --all\n", "sed_unlock_script",
         std::string("/bin/unlock--all")},
        {"no equals or no key", "[global]\npd_timeout_sec\n=45\n", "pd_timeout_sec", 30},
        {"blank lines", "\n   \n\t\n[global]\n\n \npd_timeout_sec=45", "pd_timeout_sec", 45},
        {"CRLF", "[global]\r\npd_timeout_sec=45\r\nenable_ssl=true\r\n", "pd_timeout_sec", 45},
        {"CRLF bool", "[global]\r\npd_timeout_sec=45\r\nenable_ssl=true\r\n", "enable_ssl", true},
        {"keys are case-sensitive", "[GLOBAL]\nPD_TIMEOUT_SEC=45\n", "pd_timeout_sec", 30},
        {"quotes stay", "[global]\nserver_addr=\"10.0.0.1\"\n", "server_addr", std::string("\"10.0.0.1\"")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Written before the configuration is built, because the constructor does the loading.
        put_file(c.file);
        QorinServerConfig config;
        EXPECT_EQ(read(config, c.key, c.expected), c.expected);
    }
}

TEST_F(ServerSettingsTest, ReloadAddsAndReplacesButNeverRemoves) {
    put_file("[global]\npd_timeout_sec=45\nenable_ssl=true\n");
    QorinServerConfig config;
    put_file("[global]\npd_timeout_sec=50\n");
    EXPECT_TRUE(config.reload());
    // The first line wins only within one load; a later load replaces the value.
    EXPECT_EQ(config.get<int>("pd_timeout_sec"), 50);
    EXPECT_TRUE(config.get<bool>("enable_ssl"));  // removed from the file, kept from the last load

    // With the file gone reload reports failure, yet the values of the last good load stay
    // readable.
    std::filesystem::remove(path());
    LogCapture log;
    EXPECT_FALSE(config.reload());
    EXPECT_TRUE(log.contains("[QorinServerConfig] Failed to reload config"));
    EXPECT_EQ(config.get<int>("pd_timeout_sec"), 50);
}

// Run under TSan as well: a reader on another thread sees the value of one load or the other.
TEST_F(ServerSettingsTest, ReadsRacingReloads) {
    // Both files differ from each other and from the defaults in both settings, so any value read
    // can be traced to its source.
    const std::string a = root.path() + "/a.conf";
    const std::string b = root.path() + "/b.conf";
    ASSERT_EQ(qorin_os_write(a, "[global]\npd_timeout_sec=41\nserver_addr=10.0.0.41\n", false, true, 0644), 0);
    ASSERT_EQ(qorin_os_write(b, "[global]\npd_timeout_sec=42\nserver_addr=10.0.0.42\n", false, true, 0644), 0);
    QorinServerConfig config;
    ASSERT_TRUE(config.parser->load(a));

    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::thread reader([&] {
        while (!done.load()) {
            const int timeout = config.get<int>("pd_timeout_sec");
            const std::string addr = config.get<std::string>("server_addr");
            if ((timeout != 41 && timeout != 42) || (addr != "10.0.0.41" && addr != "10.0.0.42")) wrong++;
        }
    });
    // Starts with b, as a is already loaded, so every load changes both values.
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(config.parser->load(i % 2 ? a : b));
    done = true;
    // The reader must have ended before the count is final.
    reader.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
