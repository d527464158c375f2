// Choosing the LED configuration files for a machine: vendor resolution, default and model files,
// model families with their index conditions, assembling the configuration, and the manager's
// choice between the stored configuration and the files.
#include "server/led/led_conf_files.h"
#include "server/led/qorin_led_manager.h"

#include "server/config/qorin_config.h"

#include "tests/common/fixture_machine_root.h"
#include "tests/support/log_capture.h"

#include "common/base/cpu_identity.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// Files of a fixture tree: machine path below /usr/share/qorin/led_conf/ to content ("/" at the
// end: an empty directory).
using Tree = std::map<std::string, std::string>;

// Builds a machine in a temporary root: machine() writes the DMI texts, build() the configuration
// tree, and the lookups then read both through that root. SetUp provides a vendor found in VENDORS
// and a product name that contains both S9, used as a family, and X200, used as a model.
class LedConfFilesTest : public testing::Test {
protected:
    void SetUp() override { machine("Acme Inc.", "Acme S9 X200 Pro"); }
    // An empty machine with these DMI texts (none when null) and a board name.
    void machine(const char* sys_vendor, const std::string& product) const {
        // The whole root is emptied, configuration files included, so nothing carries over from
        // one table case to the next. For that reason machine() has to be called before build().
        for (const auto& entry : std::filesystem::directory_iterator(root.dir())) std::filesystem::remove_all(entry);
        if (sys_vendor != nullptr) root.write("/sys/class/dmi/id/sys_vendor", std::string(sys_vendor) + "\n");
        root.write("/sys/class/dmi/id/product_name", product + "\n");
        root.write("/sys/class/dmi/id/board_name", "S9-2\t\n");
    }
    // Adds to the tree that is already there and overwrites files of the same name;
    // QueryConfReadsTheDefaultQuietlyThenTheModel uses this to break files one by one.
    void build(const Tree& tree) const {
        for (const auto& [rel, content] : tree) {
            if (rel.ends_with("/")) std::filesystem::create_directories(dir() + rel);
            else root.write(std::string(QORIN_LED_CONFIG_DIR) + rel, content);
        }
    }
    // The directory constant ends with a slash, so callers append a relative path directly.
    std::string dir() const { return root.path(QORIN_LED_CONFIG_DIR); }

    FixtureMachineRoot root;
    LogCapture log;
};

// Both keys list "Acme Inc.", and zeta stands first in the file although acme sorts first. This
// makes it visible that byte order, not file order, decides.
const char* const VENDORS = "vendors:\n  zeta: [Acme Inc.]\n  acme: [ACME, Acme Inc.]\n";

// With true as the second argument the lookup wants the vendor's default.yaml. The result is -2
// when the vendor, its directory or the file is not found, and -5 when the list cannot be read as
// a mapping of lists. A missing "vendors" key is thus -2, but a key without a value is -5.
TEST_F(LedConfFilesTest, VendorResolutionAndTheDefaultFile) {
    struct Case {
        const char* what;
        Tree tree;
        const char* sys_vendor;
        int rc;
        const char* path;  // below the config directory, for rc 0
        // A null message means that the lookup must stay silent. When the machine has no
        // sys_vendor attribute the log is not checked.
        const char* message;
    } cases[] = {
        {"two keys list the machine: the first key in byte order wins",
         {{"vendor.yaml", VENDORS}, {"acme/default.yaml", "vendor: a\n"}, {"zeta/default.yaml", "vendor: z\n"}},
         "Acme Inc.", 0, "acme/default.yaml", nullptr},
        {"case differs", {{"vendor.yaml", VENDORS}, {"acme/default.yaml", ""}}, "ACME INC.", -2, nullptr,
         "Not a LED supported vendor \"ACME INC.\""},
        {"no vendor list", {{"acme/default.yaml", ""}}, "Acme Inc.", -2, nullptr, "Missing vendor list in "},
        {"no vendors key", {{"vendor.yaml", "others: {}\n"}}, "Acme Inc.", -2, nullptr,
         "Not a LED supported vendor \"Acme Inc.\""},
        {"vendors not a mapping of lists", {{"vendor.yaml", "vendors: [acme]\n"}}, "Acme Inc.", -5, nullptr,
         "Failed to parse "},
        {"vendors without a value", {{"vendor.yaml", "vendors:\n"}}, "Acme Inc.", -5, nullptr, "Failed to parse "},
        {"malformed vendor list", {{"vendor.yaml", "vendors: {acme: [\n"}}, "Acme Inc.", -5, nullptr, "Failed to parse "},
        {"no vendor directory", {{"vendor.yaml", VENDORS}, {"zeta/default.yaml", ""}}, "Acme Inc.", -2, nullptr, nullptr},
        {"vendor directory without default.yaml", {{"vendor.yaml", VENDORS}, {"acme/X200.yaml", ""}}, "Acme Inc.", -2,
         nullptr, nullptr},
        {"no sys_vendor attribute", {{"vendor.yaml", VENDORS}, {"acme/default.yaml", ""}}, nullptr, -2, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        machine(c.sys_vendor, "X200");
        build(c.tree);
        log.clear();
        // A marker value shows that a failed lookup leaves the caller's string alone.
        std::string path = "untouched";
        EXPECT_EQ(qorin_os_lookup_led_conf(path, true), c.rc) << c.what;
        EXPECT_EQ(path, c.rc == 0 ? dir() + c.path : "untouched") << c.what;
        if (c.message != nullptr) {
            // Compared as a prefix because some messages go on with a path inside the temporary
            // root, which differs from run to run.
            EXPECT_TRUE(log.texts().size() == 1 && log.texts()[0].starts_with(c.message)) << c.what;
        } else if (c.sys_vendor != nullptr) {
            EXPECT_TRUE(log.texts().empty()) << c.what;
        }
    }
}

// With false as the second argument the lookup wants a model file, whose name up to ".yaml" must
// occur in the product name; an empty base therefore fits any product. A directory whose name
// occurs there is a family, and the first entry of its index.yaml whose conditions hold supplies
// the file name.
TEST_F(LedConfFilesTest, ModelFilesAndFamilies) {
    struct Case {
        const char* what;
        const char* product;
        Tree tree;
        // For rc 0 in a family the path is composed from the entry's key, so entry b gives
        // S9/b.yaml although the tree holds just the index; the lookup does not check that the
        // file exists. A null key becomes "null.yaml". A malformed entry or an unreadable DMI
        // attribute gives -22 and ends the search, even if a later entry would match.
        int rc;
        const char* path;
        // Conditions must match the entire text: the board name is S9-2, so 'S9' and 'S9-' fail
        // and 'S9-.*' holds. A failed condition skips the rest of its entry, which is why a
        // missing board_serial does no harm after a board_name mismatch.
        const char* message;
    } cases[] = {
        {"a name with text after .yaml", "Acme X200 Pro", {{"acme/X200.yaml.orig", ""}, {"acme/Z9.yaml", ""}}, 0,
         "acme/X200.yaml.orig", nullptr},
        {".yaml has an empty base", "Anything", {{"acme/.yaml", ""}}, 0, "acme/.yaml", nullptr},
        {"no name matches", "Acme X300", {{"acme/default.yaml", ""}, {"acme/X200.yaml", ""}, {"acme/Y30/", ""}}, -2,
         nullptr, nullptr},
        {"a product name with a dot names no family", "Acme X.200", {{"acme/default.yaml", ""}}, -2, nullptr, nullptr},
        {"a family without index", "Acme S9 Pro", {{"acme/S9/", ""}}, -2, nullptr, "Missing index.yaml in "},
        {"a family without a matching entry", "Acme S9 Pro",
         {{"acme/S9/index.yaml", "index:\n  a: {cpu_gen: 'no such cpu'}\n  b: {sysinfo: {board_name: 'S9'}}\n"}}, -2,
         nullptr, "No matched LED config in "},
        {"whole-string match of DMI attributes", "Acme S9 Pro",
         {{"acme/S9/index.yaml", "index:\n  short: {sysinfo: {board_name: 'S9-'}}\n  full: {sysinfo: {board_name: 'S9-.*'}}\n"}},
         0, "acme/S9/full.yaml", nullptr},
        {"the first mismatch ends an entry's DMI reads", "Acme S9 Pro",
         {{"acme/S9/index.yaml", "index:\n  a: {sysinfo: {board_name: 'X.*', board_serial: '.*'}}\n  b: {cpu_gen: '.*'}\n"}},
         0, "acme/S9/b.yaml", nullptr},
        {"a missing DMI attribute ends the selection", "Acme S9 Pro",
         {{"acme/S9/index.yaml", "index:\n  a: {sysinfo: {board_serial: '.*'}}\n  b: {cpu_gen: '.*'}\n"}}, -22, nullptr,
         "Failed to get sysinfo attr board_serial, No such file or directory"},
        {"cpu_sku xcc on a machine of class none; only unknown keys apply", "Acme S9 Pro",
         {{"acme/S9/index.yaml", "index:\n  big: {cpu_sku: xcc}\n  none: {cpu_sku: none, cpu_gen: '.*'}\n"}}, 0,
         "acme/S9/none.yaml", nullptr},
        {"an entry with only an unknown key applies", "Acme S9 Pro",
         {{"acme/S9/index.yaml", "index:\n  big: {cpu_sku: xcc}\n  ~: {color: red}\n"}}, 0, "acme/S9/null.yaml", nullptr},
        {"index header missing", "Acme S9 Pro", {{"acme/S9/index.yaml", "models: {}\n"}}, -22, nullptr,
         "Invalid index.yaml header format in "},
        {"index not a mapping", "Acme S9 Pro", {{"acme/S9/index.yaml", "index: [a, b]\n"}}, -22, nullptr,
         "Invalid index.yaml index format in "},
        {"an empty condition mapping", "Acme S9 Pro", {{"acme/S9/index.yaml", "index:\n  a: {}\n  b: {cpu_gen: '.*'}\n"}},
         -22, nullptr, "Invalid index.yaml attribute format in "},
        {"a bad regular expression", "Acme S9 Pro", {{"acme/S9/index.yaml", "index:\n  a: {cpu_gen: 'S9-('}\n"}}, -5,
         nullptr, "Failed to parse "},
        {"malformed index", "Acme S9 Pro", {{"acme/S9/index.yaml", "index: {a: [\n"}}, -5, nullptr, "Failed to parse "},
    };
    for (const Case& c : cases) {
        machine("Acme Inc.", c.product);
        build(c.tree);
        // The vendor list is the same for these cases and is added separately; without it the
        // lookup would end before it reached the model files.
        build({{"vendor.yaml", VENDORS}});
        log.clear();
        std::string path = "untouched";
        EXPECT_EQ(qorin_os_lookup_led_conf(path, false), c.rc) << c.what;
        EXPECT_EQ(path, c.rc == 0 ? dir() + c.path : "untouched") << c.what;
        const std::vector<std::string> texts = log.texts();
        if (c.message != nullptr) {
            // One line exactly: a lookup that fails must report its cause once and add nothing
            // further.
            EXPECT_TRUE(texts.size() == 1 && texts[0].starts_with(c.message)) << c.what << ": " << testing::PrintToString(texts);
        } else {
            EXPECT_TRUE(texts.empty()) << c.what << ": " << testing::PrintToString(texts);
        }
    }
}

TEST_F(LedConfFilesTest, TheCpuBrandIsMatchedAsAWholeString) {
    // The brand comes from the processor the test runs on, not from the fixture root, so the
    // expected expressions have to be built at run time.
    const std::string brand = qorinutils::get_cpu_name();
    // With fewer than two characters the first half would be empty, as 1 / 2 is 0, and would no
    // longer stand for a partial match.
    if (brand.size() < 2) GTEST_SKIP() << "no CPU brand string on this machine";
    // Brand strings often contain parentheses and dots, which a regular expression would
    // interpret. The added backslashes survive the YAML reader because the text is placed in
    // single quotes, where they are literal.
    auto escape = [](const std::string& text) {
        std::string out;
        for (char ch : text) {
            if (std::string("\\^$.|?*+()[]{}").find(ch) != std::string::npos) out += '\\';
            out += ch;
        }
        return out;
    };
    // The entry with half of the brand comes first both in the file and in byte order. If a
    // partial match were enough, it would be chosen and the check for whole.yaml would fail.
    build({{"vendor.yaml", VENDORS},
           {"acme/S9/index.yaml", "index:\n  part: {cpu_gen: '" + escape(brand.substr(0, brand.size() / 2)) +
                                      "'}\n  whole: {cpu_gen: '" + escape(brand) + "'}\n"}});
    std::string path;
    ASSERT_EQ(qorin_os_lookup_led_conf(path, false), 0);
    EXPECT_EQ(path, dir() + "acme/S9/whole.yaml");
}

TEST_F(LedConfFilesTest, QueryConfReadsTheDefaultQuietlyThenTheModel) {
    build({{"vendor.yaml", VENDORS}, {"acme/default.yaml", "vendor: Acme\nled_bdf: [0x100]\n"}});
    qrapi::LedConfig only_default;
    // A missing model file is no failure as long as the default file was read.
    EXPECT_EQ(QorinLedManager::query_conf(only_default), 0);
    EXPECT_EQ(only_default.vendor(), "Acme");
    EXPECT_TRUE(log.contains("Read Acme Inc. default LED config"));
    // The default file lacks most keys, so this shows that it is read in quiet mode.
    for (const std::string& line : log.texts()) EXPECT_EQ(line.find("Missing LED config key"), std::string::npos);

    build({{"acme/X200.yaml", "product: X200\nled_bdf: [0x200]\n"}});
    log.clear();
    qrapi::LedConfig both;
    EXPECT_EQ(QorinLedManager::query_conf(both), 0);
    // Both files are read into one message: a scalar that the model file lacks is reset, here the
    // vendor, while lists grow, so the one address from each file makes two.
    EXPECT_EQ(both.vendor(), "");
    EXPECT_EQ(both.product(), "X200");
    EXPECT_EQ(both.led_bdf_size(), 2);
    EXPECT_TRUE(log.contains("Read product LED config: " + dir() + "acme/X200.yaml"));
    EXPECT_TRUE(log.contains("Missing LED config key \"vendor\"")) << "the model file is read with warnings";

    build({{"acme/X200.yaml", "product: [X200\n"}});
    qrapi::LedConfig broken;
    // A broken model file fails the query although the default file was read without error.
    EXPECT_EQ(QorinLedManager::query_conf(broken), -5);
    build({{"acme/default.yaml", "vendor: [Acme\n"}});
    EXPECT_EQ(QorinLedManager::query_conf(broken), -5) << "a broken default file fails at once";

    // The vendor list and the vendor directory remain, so -2 here means that neither of the two
    // files was found.
    std::filesystem::remove(dir() + "acme/default.yaml");
    std::filesystem::remove(dir() + "acme/X200.yaml");
    qrapi::LedConfig none;
    EXPECT_EQ(QorinLedManager::query_conf(none), -2);
}

// The constructor applies the stored configuration unless it is to be imported, else the files'.
TEST_F(LedConfFilesTest, StoredConfigurationOrTheFiles) {
    // The tree and the stored message differ in the product and in the reset pattern, so the
    // checks below can tell which of the two was applied.
    build({{"vendor.yaml", VENDORS}, {"acme/X200.yaml", "product: FromTree\nreset_pattern_before_set: locate\n"}});
    auto config = std::make_shared<QorinConfig>();
    qrapi::LedConfig* stored = config->mutable_stored()->mutable_led_conf();
    stored->set_product("Stored");
    stored->set_auto_import(false);
    {
        QorinLedManager mgr(config);
        EXPECT_TRUE(mgr.conf.configured);
        EXPECT_EQ(mgr.conf.product, "Stored");
        // The stored message has no reset text, which gives LP_NONE; the file would have given
        // locate.
        EXPECT_EQ(mgr.conf.reset_pattern, qrapi::LP_NONE);
        EXPECT_EQ(mgr.applied_conf.product(), "Stored");
        EXPECT_FALSE(log.contains("Read product LED config: " + dir() + "acme/X200.yaml"));
    }
    // The pointer still refers to the message inside config, so this changes what the next manager
    // finds there. With the flag set, the files take precedence over the stored values.
    stored->set_auto_import(true);
    {
        QorinLedManager mgr(config);
        EXPECT_EQ(mgr.conf.product, "FromTree");
        EXPECT_EQ(mgr.conf.reset_pattern, qrapi::LP_LOCATE);
        // Reading the files sets auto_import in the resulting message, as the key test of a
        // complete file shows too.
        EXPECT_TRUE(mgr.applied_conf.auto_import());
    }
    std::filesystem::remove_all(dir());
    {
        QorinLedManager mgr(config);
        EXPECT_FALSE(mgr.conf.configured) << "nothing to import: the built-in tables stay";
        // LP_NORMAL is the built-in value. LP_NONE would mean that an empty configuration had been
        // applied after all.
        EXPECT_EQ(mgr.conf.reset_pattern, qrapi::LP_NORMAL);
    }
}

}  // namespace
