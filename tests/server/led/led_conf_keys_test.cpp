// Reading LED configuration files key by key: conversions, the switches of the state and pattern
// tables, stepped patterns, the AMD SGPIO lists, merging a default and a model file, and the
// warnings and failures with their texts and order.
#include "server/led/qorin_led_manager.h"

#include "tests/common/fixture_machine_root.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

// Runs the key reader on texts written into a temporary root. The message is passed in by the
// caller, so a test can read two files into one message, as the manager does with a default and a
// model file.
class LedKeysTest : public testing::Test {
protected:
    // Writes `text` as the file `name` and gives its path.
    std::string file(const std::string& name, const std::string& text) const {
        root.write("/conf/" + name, text);
        return root.path("/conf/" + name);
    }
    int read(qrapi::LedConfig& conf, const std::string& text, bool quiet, const std::string& name = "model.yaml") {
        return QorinLedManager::_read_conf_val(conf, file(name, text), quiet);
    }
    // Selects one level exactly, not that level and above, so that warnings and errors can be
    // compared as separate lists.
    Lines at_level(spdlog::level::level_enum level) const {
        Lines out;
        for (const CapturedLine& l : log.lines())
            if (l.level == level) out.push_back(l.text);
        return out;
    }
    // A pattern without an entry gives an empty list; looking it up with find() keeps the helper
    // from adding an entry or throwing.
    static std::vector<uint32_t> ms_of(const qrapi::LedConfig& conf, qrapi::LedPattern p) {
        std::vector<uint32_t> out;
        auto it = conf.special_pattern().find(p);
        if (it != conf.special_pattern().end())
            for (const auto& step : it->second.pattern_steps()) out.push_back(step.ms());
        return out;
    }
    // A protobuf map has no defined iteration order; the copy into a std::map allows a plain
    // comparison and readable failure output.
    static std::map<int, uint32_t> as_map(const google::protobuf::Map<int32_t, uint32_t>& m) {
        return {m.begin(), m.end()};
    }

    FixtureMachineRoot root;
    LogCapture log;
};

// Holds the keys the reader would warn about, plus one it does not know. Spellings vary on
// purpose: 0200 and 010 are octal, and the state words come in several letter cases, one of which
// is not accepted.
const char* const FULL_FILE = R"(
vendor: Acme Computer Inc.
product: X200
enabled_cmd: ~
init_all_led: true
slot_id_offset: 0x10
use_conf_addr: yes
use_conf_pattern: true
led_bdf: [0x10B10000, 0x000100, 010]
led_state:
  pwr: {off: 3, on: 1, blink: 2}
  attn: {off: 0xC0, on: 0x40, blink: 0200}
led_pattern:
  normal: {pwr: off, attn: off}
  failure: {pwr: off, attn: ON}
  rebuild: {pwr: On, attn: on}
  locate: {pwr: blink, attn: off}
  hotspare: {pwr: Blink, attn: bLiNk}
  missing: {pwr: on, attn: BLINK}
special_pattern:
  rebuild:
    - pwr: [on, 100]
    - Attn: [blink, 250]
amd_sgpio:
  blink_rate:
    - {pattern: failure, rate: 3}
    - {pattern: FAILURE, rate: 5}
    - {pattern: none, rate: 7}
  blink_pattern:
    - {pattern: locate, error: 1, locate: 2, activity: 3}
reset_pattern_before_set: Locate
unknown_key: [1, 2]
)";

TEST_F(LedKeysTest, EveryKeyOfAModelFileInBothQuietModes) {
    for (bool quiet : {false, true}) {
        log.clear();
        qrapi::LedConfig c;
        ASSERT_EQ(read(c, FULL_FILE, quiet), 0) << quiet;
        // The unknown key is passed over without a warning, and so is the unknown pattern name in
        // blink_rate.
        EXPECT_TRUE(log.lines().empty()) << "a complete file warns of nothing";
        // The file has no such key: the reader itself marks a message that came from files.
        EXPECT_TRUE(c.auto_import());
        EXPECT_EQ(c.vendor(), "Acme Computer Inc.");
        EXPECT_EQ(c.product(), "X200");
        EXPECT_EQ(c.enabled_cmd(), "null") << "a YAML null reads as the word";
        EXPECT_TRUE(c.init_all_led());
        EXPECT_EQ(c.slot_id_offset(), 0x10u);
        EXPECT_TRUE(c.use_conf_addr());
        EXPECT_TRUE(c.use_conf_pattern());
        // domain 0x10, bus 0xB1; then 0000:00:01.0; then octal 010.
        EXPECT_EQ(std::vector<uint32_t>(c.led_domain().begin(), c.led_domain().end()), (std::vector<uint32_t>{0x10, 0, 0}));
        // An entry is split at bit 24: 0x10B10000 gives domain 0x10 and keeps 0xB10000, which is
        // bus 0xB1. The smaller entries get domain 0, so both lists have the same length.
        EXPECT_EQ(std::vector<uint32_t>(c.led_bdf().begin(), c.led_bdf().end()),
                  (std::vector<uint32_t>{0xB1u << 16, 0x100, 8}));
        EXPECT_EQ(as_map(c.pwr_state()), (std::map<int, uint32_t>{{0, 3}, {1, 1}, {2, 2}}));
        // The blink value was written as octal 0200, which is 128 or 0x80.
        EXPECT_EQ(as_map(c.attn_state()), (std::map<int, uint32_t>{{0, 0xC0}, {1, 0x40}, {2, 0x80}}));
        // Keys and values are the enum numbers, with off 0, on 1 and blink 2. Hotspare is written
        // as "Blink" and "bLiNk": the first is accepted, the second is not and ends as off, which
        // gives {2, 0}.
        const std::map<int, std::pair<int, int>> pairs{{0, {0, 0}}, {1, {0, 1}}, {2, {1, 1}},
                                                       {3, {2, 0}}, {4, {2, 0}}, {6, {1, 2}}};
        std::map<int, std::pair<int, int>> got;
        for (const auto& [p, pair] : c.pattern()) got[p] = {pair.pwr(), pair.attn()};
        EXPECT_EQ(got, pairs) << "only the listed spellings of a state word count";
        // Durations are rounded up to a multiple of 125 ms, so 100 becomes 125 while 250 stays.
        // The step key "Attn" shows that case is ignored there.
        ASSERT_EQ(ms_of(c, qrapi::LP_REBUILD), (std::vector<uint32_t>{125, 250}));
        const auto& steps = c.special_pattern().at(qrapi::LP_REBUILD).pattern_steps();
        EXPECT_EQ(steps[0].type(), qrapi::LT_PWR);
        EXPECT_EQ(steps[0].stat(), qrapi::LS_ON);
        EXPECT_EQ(steps[1].type(), qrapi::LT_ATTN);
        EXPECT_EQ(steps[1].stat(), qrapi::LS_BLINK);
        EXPECT_EQ(as_map(c.amd_sgpio_blink_rate()), (std::map<int, uint32_t>{{1, 5}, {0, 7}}))
            << "a later element replaces an earlier one; an unknown name is normal";
        ASSERT_EQ(c.amd_sgpio_blink_pattern().count(qrapi::LP_LOCATE), 1u);
        const auto& amd = c.amd_sgpio_blink_pattern().at(qrapi::LP_LOCATE);
        EXPECT_EQ((std::vector<uint32_t>{amd.error(), amd.locate(), amd.activity()}), (std::vector<uint32_t>{1, 2, 3}));
        // The text is kept as written; it is turned into a pattern when the manager applies the
        // configuration.
        EXPECT_EQ(c.reset_pattern_before_set(), "Locate");
    }
}

TEST_F(LedKeysTest, MissingKeysAreWarnedInReadingOrderUnlessQuiet) {
    // Both switches are on, since the nested state and pattern keys are read, and warned about,
    // only then.
    const char* text = "use_conf_addr: true\nuse_conf_pattern: true\nled_state:\n  pwr: {on: 1}\n"
                       "led_pattern:\n  failure: {attn: on}\n";
    // The order is part of the check: first the scalars and led_bdf, then the states, then the
    // patterns. Absent special_pattern, amd_sgpio and reset_pattern_before_set keys bring no
    // warning, as the list shows.
    const Lines expected{
        "Missing LED config key \"vendor\"",        "Missing LED config key \"product\"",
        "Missing LED config key \"enabled_cmd\"",   "Missing LED config key \"init_all_led\"",
        "Missing LED config key \"slot_id_offset\"", "Missing LED config key \"led_bdf\"",
        "Missing LED config key \"[led_state][pwr][off]\"",   "Missing LED config key \"[led_state][pwr][blink]\"",
        "Missing LED config key \"[led_state][attn][off]\"",  "Missing LED config key \"[led_state][attn][on]\"",
        "Missing LED config key \"[led_state][attn][blink]\"", "Missing LED config key \"[led_pattern][normal][pwr]\"",
        "Missing LED config key \"[led_pattern][normal][attn]\"", "Missing LED config key \"[led_pattern][failure][pwr]\"",
        "Missing LED config key \"[led_pattern][rebuild][pwr]\"", "Missing LED config key \"[led_pattern][rebuild][attn]\"",
        "Missing LED config key \"[led_pattern][locate][pwr]\"",  "Missing LED config key \"[led_pattern][locate][attn]\"",
        "Missing LED config key \"[led_pattern][hotspare][pwr]\"", "Missing LED config key \"[led_pattern][hotspare][attn]\"",
        "Missing LED config key \"[led_pattern][missing][pwr]\"", "Missing LED config key \"[led_pattern][missing][attn]\""};
    for (bool quiet : {false, true}) {
        log.clear();
        qrapi::LedConfig c;
        ASSERT_EQ(read(c, text, quiet), 0);
        EXPECT_EQ(at_level(spdlog::level::warn), quiet ? Lines{} : expected) << quiet;
        // The total over all levels equals the number of warnings, so nothing else may be logged
        // either.
        EXPECT_EQ(log.lines().size(), quiet ? 0u : expected.size());
        EXPECT_EQ(c.vendor(), "");
        EXPECT_FALSE(c.init_all_led());
        // States missing from the file still get entries, with the value 0, so the table is
        // complete once its switch is on.
        EXPECT_EQ(as_map(c.pwr_state()), (std::map<int, uint32_t>{{0, 0}, {1, 1}, {2, 0}}));
        EXPECT_EQ(c.pattern().at(qrapi::LP_FAILURE).attn(), qrapi::LS_ON);
        EXPECT_EQ(c.pattern().count(qrapi::LP_NONE), 0u);
        // The six named patterns get entries even though the file mentions just failure; LP_NONE
        // is not among them.
        EXPECT_EQ(c.pattern().size(), 6u);
    }
}

// The default file first (quiet), then the model file into the same message.
TEST_F(LedKeysTest, ModelFileOverridesTheDefaultFileKeyByKey) {
    // Has the values that the model file leaves out, one of each kind: scalars, a switch, a pair
    // table, a list, a stepped pattern and a blink rate. The checks show which of them survive the
    // second read.
    const char* defaults = R"(
vendor: Acme
enabled_cmd: acme-led on
init_all_led: true
use_conf_pattern: true
led_pattern:
  failure: {pwr: blink, attn: blink}
led_bdf: [0x100, 0x200]
special_pattern:
  locate: [{pwr: [on, 500]}, {pwr: [off, 500]}]
amd_sgpio:
  blink_rate: [{pattern: failure, rate: 3}]
reset_pattern_before_set: normal
)";
    const char* model = R"(
vendor: Acme
product: X200
led_bdf: [0x100, 0x200]
led_state:
  pwr: {off: 1, on: 1, blink: 1}
special_pattern:
  rebuild: [{attn: [on, 125]}]
)";
    qrapi::LedConfig c;
    // The order matters: the second read resets scalars it does not find, so reading the model
    // file first would lose its product name.
    ASSERT_EQ(read(c, defaults, true, "default.yaml"), 0);
    EXPECT_TRUE(log.lines().empty());
    ASSERT_EQ(read(c, model, false), 0);
    EXPECT_EQ(c.vendor(), "Acme");
    EXPECT_EQ(c.product(), "X200");
    EXPECT_EQ(c.enabled_cmd(), "") << "a scalar the model lacks ends at its default";
    EXPECT_FALSE(c.init_all_led());
    EXPECT_EQ(c.reset_pattern_before_set(), "");
    // Repeated fields are appended to without removing duplicates, so the same two addresses
    // appear twice, and the domain list grows along with them.
    EXPECT_EQ(std::vector<uint32_t>(c.led_bdf().begin(), c.led_bdf().end()), (std::vector<uint32_t>{0x100, 0x200, 0x100, 0x200}));
    EXPECT_EQ(c.led_domain_size(), 4);
    EXPECT_FALSE(c.use_conf_pattern()) << "the model switches the kept pairs off";
    // The pair from the default file stays in the message although the switch is now off; the
    // switch decides whether the manager takes it.
    EXPECT_EQ(c.pattern().at(qrapi::LP_FAILURE).pwr(), qrapi::LS_BLINK);
    EXPECT_TRUE(c.pwr_state().empty()) << "led_state is read only under the model's own use_conf_addr";
    // Stepped patterns are merged by pattern: locate comes from the default file and rebuild from
    // the model file. Neither read clears the entries of the other.
    EXPECT_EQ(ms_of(c, qrapi::LP_LOCATE), (std::vector<uint32_t>{500, 500}));
    EXPECT_EQ(ms_of(c, qrapi::LP_REBUILD), (std::vector<uint32_t>{125}));
    EXPECT_EQ(c.amd_sgpio_blink_rate().at(qrapi::LP_FAILURE), 3u);
    // The model file leaves out led_state.attn, yet no warning may mention it, because the section
    // is skipped while its switch is off.
    for (const std::string& line : log.texts()) EXPECT_EQ(line.find("[led_state]"), std::string::npos) << line;
    EXPECT_TRUE(log.contains("Missing LED config key \"use_conf_pattern\""));
}

// The limit of 1000 ms applies to the rounded durations. Steps of 100, 100 and 800 become 125 +
// 125 + 875 = 1125 and are refused although they add up to 1000 as written; with 700 the sum is
// 125 + 125 + 750 = 1000, which is accepted.
TEST_F(LedKeysTest, SpecialPatternStepsRoundingLimitAndShape) {
    struct Case {
        const char* steps;
        std::vector<uint32_t> ms;  // empty: dropped, the earlier list stays
        // A step must be a mapping with one key and a list of two values. The number in "step1"
        // counts from 0 and so names the second step.
        const char* warning;
    } cases[] = {
        {"[{pwr: [on, 100]}, {pwr: [off, 100]}, {attn: [on, 800]}]", {}, "\"locate\" special pattern period exceed 1000ms"},
        {"[{pwr: [on, 100]}, {pwr: [off, 100]}, {attn: [on, 700]}]", {125, 125, 750}, nullptr},
        {"[{pwr: [on, 0]}, {pwr: [on, -1]}, {pwr: [on, -124]}, {pwr: [on, -200]}]", {0, 0, 0, 0}, nullptr},
        {"[{pwr: [on, -300]}]", {}, "\"locate\" special pattern period exceed 1000ms"},
        {"[{pwr: [on, 100], attn: [on, 100]}]", {}, "Unknown format of \"locate\" special pattern"},
        {"[on]", {}, "Unknown format of \"locate\" special pattern"},
        {"[{pwr: [on, 125]}, {attn: [on]}]", {}, "Unmatched arg number of \"locate\" special pattern step1"},
        {"[{pwr: [on, 125]}, {attn: on}]", {}, "Unmatched arg number of \"locate\" special pattern step1"},
    };
    for (const Case& c : cases) {
        log.clear();
        qrapi::LedConfig conf;
        // An existing 375 ms step shows both outcomes: a valid list replaces it, and a refused one
        // leaves it in place.
        qrapi::LedPatternStep* earlier = (*conf.mutable_special_pattern())[qrapi::LP_LOCATE].add_pattern_steps();
        earlier->set_ms(375);
        const std::string text = std::string("special_pattern:\n  locate: ") + c.steps + "\n";
        // A refused pattern does not fail the file, so the result is 0. The warning appears
        // although the read is quiet, as quiet mode silences just the missing-key warnings.
        ASSERT_EQ(read(conf, text, true), 0) << c.steps;
        EXPECT_EQ(ms_of(conf, qrapi::LP_LOCATE), c.ms.empty() ? std::vector<uint32_t>{375} : c.ms) << c.steps;
        EXPECT_EQ(at_level(spdlog::level::warn), c.warning ? Lines{c.warning} : Lines{}) << c.steps;
    }

    // One file naming a pattern twice: the later entry wins; a dropped one leaves the other patterns.
    qrapi::LedConfig conf;
    // Pattern names ignore case, so "rebuild" and "REBUILD" are the same key and the second list
    // replaces the first instead of extending it. The 2000 ms hotspare entry between them is
    // refused without affecting either.
    ASSERT_EQ(read(conf,
                   "special_pattern:\n  rebuild: [{pwr: [on, 250]}]\n  hotspare: [{pwr: [on, 2000]}]\n"
                   "  REBUILD: [{attn: [on, 500]}]\n",
                   true),
              0);
    EXPECT_EQ(ms_of(conf, qrapi::LP_REBUILD), (std::vector<uint32_t>{500}));
    EXPECT_EQ(conf.special_pattern().count(qrapi::LP_HOTSPARE), 0u);
}

// A value of the wrong type gives -5 for the whole file, unlike a badly shaped pattern step, which
// merely loses its pattern. Required fields missing inside an amd_sgpio element count as
// conversion failures too.
TEST_F(LedKeysTest, AnythingThatDoesNotConvertFailsTheFile) {
    struct Case {
        const char* what;
        const char* text;
    } cases[] = {
        {"malformed YAML", "vendor: [unclosed\n"},
        {"a sequence for a string", "vendor: [a, b]\n"},
        {"a word for a boolean", "init_all_led: maybe\n"},
        {"a negative unsigned", "slot_id_offset: -1\n"},
        {"led_bdf not a sequence of integers", "led_bdf: [0x100, slot]\n"},
        {"a state value that is no integer", "use_conf_addr: true\nled_state:\n  pwr: {off: dim}\n"},
        {"a duration that is no integer", "special_pattern:\n  locate: [{pwr: [on, long]}]\n"},
        {"an amd_sgpio element without rate", "amd_sgpio:\n  blink_rate: [{pattern: failure}]\n"},
        {"an amd_sgpio pattern without activity", "amd_sgpio:\n  blink_pattern: [{pattern: failure, error: 1, locate: 2}]\n"},
        {"a scalar document", "just words\n"},
    };
    for (const Case& c : cases) {
        log.clear();
        qrapi::LedConfig conf;
        const std::string path = file("bad.yaml", c.text);
        // Quiet mode is on, yet one error naming the file must still be logged.
        EXPECT_EQ(QorinLedManager::_read_conf_val(conf, path, true), -5) << c.what;
        const Lines errors = at_level(spdlog::level::err);
        ASSERT_EQ(errors.size(), 1u) << c.what;
        // rfind with start position 0 can match nowhere but at the beginning, so this tests the
        // prefix; the parser's own text after it is left open.
        EXPECT_EQ(errors[0].rfind("Failed to parse " + path + ": ", 0), 0u) << errors[0];
    }
    log.clear();
    qrapi::LedConfig conf;
    // A file that cannot be opened gives the same -5 and the same message start as a malformed
    // one, not the -2 that the lookup returns when it finds no file.
    EXPECT_EQ(QorinLedManager::_read_conf_val(conf, root.path("/conf/none.yaml"), false), -5);
    EXPECT_TRUE(log.texts().at(0).starts_with("Failed to parse " + root.path("/conf/none.yaml") + ": "));
}

}  // namespace
