// Applying an LED configuration: slots, indicator tables, stepped patterns and the lighter, the AMD
// blink tables, the reset pattern, the enabling command, clearing, and the first library pass.
#include "server/led/qorin_led_manager.h"

#include "server/config/qorin_config.h"
#include "server/led/library/amd_sgpio.h"

#include "tests/common/fixture_fake_command.h"
#include "tests/server/led/led_slot_fixture.h"
#include "tests/server/led/library/led_fixture.h"
#include "tests/support/fake_clock.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace led_test {
namespace {

using Lines = std::vector<std::string>;

// Appends steps to the pattern's list, which operator[] creates when the key is new, so a second
// call for the same pattern lengthens the list instead of replacing it. The step type is fixed at
// LT_PWR, and the states lambda in the expansion test relies on that.
void add_steps(qrapi::LedConfig& c, int pattern, std::initializer_list<std::pair<qrapi::LedState, uint32_t>> steps) {
    qrapi::LedPatternSteps& list = (*c.mutable_special_pattern())[pattern];
    for (const auto& [state, ms] : steps) {
        qrapi::LedPatternStep* s = list.add_pattern_steps();
        s->set_type(qrapi::LT_PWR);
        s->set_stat(state);
        s->set_ms(ms);
    }
}

class LedApplyTest : public LedSlotTest {
protected:
    // The manager's lighter sleeps on the clock, which must outlive it.
    void TearDown() override {
        // Sleeps are released first: a lighter held by hold_sleeps() could not finish, and
        // destroying the manager might then wait for a thread that does not wake.
        clock.release_all();
        mgr.reset();
    }
    // C++ destroys members of a derived class before those of its base, so without the reset in
    // TearDown this clock would be gone while the inherited manager still used it.
    FakeClock clock;
};

// Two explicit addresses and 38 from the loop make 40. Ids are the offset plus the position in the
// list, so position 0 gets 5 and position 31 gets 36; positions 32 to 39 get no slot.
TEST_F(LedApplyTest, FortyAddressesRegisterTheFirstThirtyTwoSlotsWithConsecutiveIds) {
    const pci_bdf_t port = add_port(1);
    // The same device address as the first port but in domain 0x10000, the first value that does
    // not fit into 16 bits. The two must stay separate slots, and this one must carry the vmd
    // flag.
    const pci_bdf_t vmd = add_port(1, Port(), 0x10000);
    qrapi::LedConfig c;
    c.set_slot_id_offset(5);
    // Bits 16 and up hold the bus, the next byte the device and the lowest the function.
    // led_domain runs parallel to led_bdf by index, so each address here is followed by its
    // domain.
    c.add_led_bdf(0x000100);  // 00:01.0
    c.add_led_domain(0);
    c.add_led_bdf(0x000100);
    c.add_led_domain(0x10000);
    for (unsigned i = 2; i < 40; ++i) c.add_led_bdf((i + 1) << 16);  // bus i + 1; no domain entries: domain 0
    mgr->set_conf(c);

    EXPECT_EQ(mgr->led_bdf_count, 32u);
    ASSERT_EQ(mgr->conf.slots.size(), 32u);
    EXPECT_TRUE(mgr->conf.slots.at(port.value()).has_reg);
    EXPECT_EQ(mgr->conf.slots.at(port.value()).slot_id, 5);
    EXPECT_TRUE(mgr->conf.slots.at(vmd.value()).vmd);
    EXPECT_EQ(mgr->conf.slots.at(vmd.value()).slot_id, 6);
    // Position i was given bus i + 1, so i = 31 is bus 32 with id 36. Bus 33 belongs to position
    // 32, the first one past the limit, which the next check looks for.
    for (unsigned i = 2; i < 32; ++i) EXPECT_EQ(mgr->conf.slots.at(bdf_of(0, i + 1, 0, 0).value()).slot_id, int(5 + i)) << i;
    EXPECT_EQ(mgr->conf.slots.count(bdf_of(0, 33, 0, 0).value()), 0u) << "entries beyond the 32nd are ignored";
    EXPECT_TRUE(log.contains("Failed to query LED reg of 0000:03:00.0")) << "an absent port is still recorded";
    EXPECT_TRUE(mgr->conf.configured);
    EXPECT_TRUE(log.contains("LED config set"));
    // The limit applies to the slots that are built, not to the message: the applied copy keeps
    // the full list of addresses.
    EXPECT_EQ(mgr->applied_conf.led_bdf_size(), 40);
}

TEST_F(LedApplyTest, ConfiguredTablesUnderTheirSwitchesAndBuiltInsForMissingEntries) {
    qrapi::LedConfig c;
    (*c.mutable_pwr_state())[qrapi::LS_ON] = 2;
    (*c.mutable_attn_state())[qrapi::LS_OFF] = 0x40;
    (*c.mutable_attn_state())[qrapi::LS_ON] = 0x80;
    (*c.mutable_attn_state())[qrapi::LS_BLINK] = 0xC0;
    qrapi::LedPairState failure;
    failure.set_pwr(qrapi::LS_BLINK);
    failure.set_attn(qrapi::LS_BLINK);
    (*c.mutable_pattern())[qrapi::LP_FAILURE] = failure;
    (*c.mutable_pattern())[qrapi::LP_MISSING] = failure;

    // A default-constructed led_config holds the built-in tables, so the comparisons below do not
    // have to repeat their values.
    const led_config builtin;
    mgr->set_conf(c);  // switches off: nothing taken
    EXPECT_EQ(mgr->conf.pwr_state, builtin.pwr_state);
    EXPECT_EQ(mgr->conf.attn_state, builtin.attn_state);
    EXPECT_EQ(mgr->conf.pattern, builtin.pattern);

    c.set_use_conf_addr(true);
    c.set_use_conf_pattern(true);
    // A second manager starts from the built-in tables again, so the result cannot depend on the
    // set_conf call made above with the switches off.
    QorinLedManager on(nullptr);
    on.set_conf(c);
    // LS_ON is the one power state configured, as 2; the 3 for off and the 2 for blink are
    // built-in values filled in for the missing keys. The attention table is configured completely
    // and shows no built-in value.
    EXPECT_EQ(on.conf.pwr_state, (std::map<qrapi::LedState, uint32_t>{{qrapi::LS_OFF, 3}, {qrapi::LS_ON, 2}, {qrapi::LS_BLINK, 2}}));
    EXPECT_EQ(on.conf.attn_state,
              (std::map<qrapi::LedState, uint32_t>{{qrapi::LS_OFF, 0x40}, {qrapi::LS_ON, 0x80}, {qrapi::LS_BLINK, 0xC0}}));
    auto expected = builtin.pattern;
    expected[qrapi::LP_FAILURE] = {qrapi::LS_BLINK, qrapi::LS_BLINK};
    expected[qrapi::LP_MISSING] = {qrapi::LS_BLINK, qrapi::LS_BLINK};
    EXPECT_EQ(on.conf.pattern, expected);

    // The configured values reach the indicators.
    const pci_bdf_t p = add_port(1);
    // This manager has its own slot table, so the port must be recorded in it before set_led can
    // find the indicator register. The reset pattern is then set to LP_NONE so that the fields
    // show the locate values alone.
    on.update_slot_info(p, -1);
    on.conf.reset_pattern = qrapi::LP_NONE;
    on.set_led(drive(p), qrapi::LP_LOCATE);
    EXPECT_EQ(fields(p), (Fields{2, 0x40})) << "locate: power ON (2), attention OFF (0x40)";
}

// A duration becomes ms / 125 steps, rounded down, and a sequence shorter than eight steps is
// repeated and cut at eight. Locate gives 250 / 125 = 2 on and 1 off, a cycle of three that is cut
// in its third round. Hotspare loses its 100 ms blink, since 100 / 125 is 0, and alternates the
// remaining on and off.
TEST_F(LedApplyTest, SpecialPatternsAreExpandedToEightStepsAndTheLighterStarts) {
    using S = qrapi::LedState;
    qrapi::LedConfig c;
    add_steps(c, qrapi::LP_NORMAL, {{S::LS_ON, 500}, {S::LS_OFF, 500}});
    add_steps(c, qrapi::LP_FAILURE, {{S::LS_ON, 1000}});
    add_steps(c, qrapi::LP_REBUILD, {{S::LS_ON, 125}});
    add_steps(c, qrapi::LP_LOCATE, {{S::LS_ON, 250}, {S::LS_OFF, 125}});
    add_steps(c, qrapi::LP_HOTSPARE, {{S::LS_BLINK, 100}, {S::LS_ON, 200}, {S::LS_OFF, 125}});
    add_steps(c, qrapi::LP_MISSING, {{S::LS_ON, 750}, {S::LS_OFF, 750}});
    add_steps(c, qrapi::LP_NONE, {{S::LS_ON, 100}, {S::LS_OFF, 0}});
    // Sleeps are held before set_conf because that call starts the lighter, whose thread would
    // otherwise run on while the tables are being checked.
    clock.hold_sleeps();
    mgr->set_conf(c);

    auto states = [&](qrapi::LedPattern p) {
        std::vector<S> out;
        for (const led_step& s : mgr->conf.special_pattern.at(p)) {
            EXPECT_EQ(s.first, qrapi::LT_PWR);
            out.push_back(s.second);
        }
        return out;
    };
    const S on = S::LS_ON, off = S::LS_OFF;
    EXPECT_EQ(states(qrapi::LP_NORMAL), (std::vector<S>{on, on, on, on, off, off, off, off}));
    EXPECT_EQ(states(qrapi::LP_FAILURE), std::vector<S>(8, on));
    EXPECT_EQ(states(qrapi::LP_REBUILD), std::vector<S>(8, on));
    EXPECT_EQ(states(qrapi::LP_LOCATE), (std::vector<S>{on, on, off, on, on, off, on, on}));
    EXPECT_EQ(states(qrapi::LP_HOTSPARE), (std::vector<S>{on, off, on, off, on, off, on, off})) << "200 ms is one step";
    // 750 / 125 = 6 steps for each half make 12, and the stored list is not shortened; the step
    // logged as missing-11 is its last, counted from 0.
    EXPECT_EQ(states(qrapi::LP_MISSING), (std::vector<S>{on, on, on, on, on, on, off, off, off, off, off, off}))
        << "longer than a second: the lighter plays the first eight";
    // Both durations, 100 and 0, come to no step at all, so the pattern gets no entry rather than
    // an empty list.
    EXPECT_EQ(mgr->conf.special_pattern.count(qrapi::LP_NONE), 0u);
    EXPECT_TRUE(log.contains("LED special pattern unknown has no step of 125 ms or more, left out"));
    EXPECT_TRUE(log.contains("locate-2: PWR->OFF"));
    EXPECT_TRUE(log.contains("missing-11: PWR->OFF"));
    EXPECT_TRUE(mgr->lighter_running);
    // The start message comes from the lighter thread, so the test waits until that thread has
    // reached a sleep before it looks for the line.
    clock.wait_sleeps(1);
    EXPECT_TRUE(log.contains("LED lighter thread: started"));
}

// Matching ignores case, and a word that names no pattern falls back to normal; "none" is treated
// as such a word. Only the empty text gives LP_NONE, and it is also the one case without a log
// line.
TEST_F(LedApplyTest, ResetPatternTexts) {
    struct Case {
        const char* text;
        qrapi::LedPattern reset;
    } cases[] = {{"locate", qrapi::LP_LOCATE}, {"LoCaTe", qrapi::LP_LOCATE}, {"none", qrapi::LP_NORMAL},
                 {"blinky", qrapi::LP_NORMAL}, {"", qrapi::LP_NONE}};
    for (const Case& k : cases) {
        log.clear();
        // A new manager for each text keeps the reset pattern of one case from showing up in the
        // next.
        QorinLedManager m(nullptr);
        qrapi::LedConfig c;
        c.set_reset_pattern_before_set(k.text);
        m.set_conf(c);
        EXPECT_EQ(m.conf.reset_pattern, k.reset) << k.text;
        EXPECT_EQ(log.contains(std::string("led: reset parttern with ") + k.text + " before set"), *k.text != '\0');
        EXPECT_TRUE(m.lighter_running == false) << "no special pattern, no lighter";
    }
}

// The command is split at blanks and tabs and nothing else is interpreted: quotes, $HOME and the
// semicolon reach the program as typed, so 'a b' arrives as two arguments. The empty text and the
// word "null", which a YAML null reads as, run nothing and log nothing.
TEST_F(LedApplyTest, EnablingCommandRunsAsItsWordsWithoutAShell) {
    const std::string bin = root.path("/bin-fake");
    FixtureFakeCommand cmd(bin, "qorin-led-enable");
    // Exit code 3 is reported as a wait status, with the code in the second byte: 3 * 256 = 768.
    // In the same way 127 * 256 = 32512 stands for the missing tool.
    cmd.answer("fail", "", 3);
    struct Case {
        const char* command;
        Lines said;
    } cases[] = {
        {"null", {}},
        {"", {}},
        {"qorin-led-enable  --slots 'a b'\t$HOME;rm -rf /x", {"LED config enabled"}},
        {"qorin-led-enable fail", {"Failed to enable LED: command 'qorin-led-enable fail' err 768"}},
        // A missing tool reads as the shell's status 127, never as a start-up errno.
        {"qorin-no-such-command on", {"Failed to enable LED: command 'qorin-no-such-command on' err 32512"}},
    };
    for (const Case& k : cases) {
        log.clear();
        // The command is put straight into the applied state so that enable_led() runs alone,
        // without the other steps and log lines of set_conf.
        mgr->conf.enabled_cmd = k.command;
        mgr->enable_led();
        Lines said;
        for (const CapturedLine& l : log.lines())
            if (l.level >= spdlog::level::info) said.push_back(l.text);
        EXPECT_EQ(said, k.said) << k.command;
    }
    // Two calls for five cases: the null, empty and missing commands must not have reached the
    // fake tool.
    EXPECT_EQ(cmd.calls(), (std::vector<std::vector<std::string>>{{"--slots", "'a", "b'", "$HOME;rm", "-rf", "/x"}, {"fail"}}));
}

// A configuration kept in the configuration file runs its command exactly as one from the files.
TEST_F(LedApplyTest, StoredConfigurationRunsItsCommandThroughTheArgvRunnerAndIsCleared) {
    FixtureFakeCommand cmd(root.path("/bin-fake"), "qorin-led-enable");
    auto config = std::make_shared<QorinConfig>();
    qrapi::LedConfig* stored = config->mutable_stored()->mutable_led_conf();
    stored->set_enabled_cmd("qorin-led-enable stored 'x y' `id`");
    stored->set_product("Stored");
    {
        // The constructor applies the stored message and runs its command, so the message has to
        // be complete before this line.
        QorinLedManager m(config);
        EXPECT_EQ(cmd.calls(), (std::vector<std::vector<std::string>>{{"stored", "'x", "y'", "`id`"}}));
        EXPECT_TRUE(log.contains("LED config enabled"));
        EXPECT_TRUE(m.conf.configured);

        // The flag is lowered first, so that finding it raised below proves clear_conf() itself
        // marked the configuration as changed.
        config->changed = false;
        m.clear_conf();
        EXPECT_FALSE(m.conf.configured);
        EXPECT_FALSE(config->stored().has_led_conf());
        EXPECT_TRUE(config->changed);
        EXPECT_EQ(m.conf.product, "Stored") << "the applied tables stay until the next start";
        EXPECT_EQ(m.applied_conf.product(), "Stored");
        EXPECT_TRUE(log.contains("LED config cleared"));
    }
}

TEST_F(LedApplyTest, InitAllLedMakesOneLibraryPassWithNothingSet) {
    LedLog lib_log;  // the library's syslog lines go to the test
    // The library writes its log under this directory, and the test expects the file to exist
    // after the pass.
    std::filesystem::create_directories(root.path("/var/log/qorin"));
    qrapi::LedConfig c;
    c.set_init_all_led(true);
    log.clear();
    mgr->set_conf(c);
    const Lines texts = log.texts();
    // Exactly one such line, which must also be the last: the pass runs once and nothing is logged
    // after it. The rest of the message is empty, hence no "led: " line about a single setting.
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "Set all drive to pattern normal"), 1);
    EXPECT_EQ(texts.back(), "Set all drive to pattern normal");
    EXPECT_TRUE(std::filesystem::exists(root.path("/var/log/qorin/qorinled.log"))) << "the pass opened the library log";
    for (const std::string& line : texts) EXPECT_FALSE(line.starts_with("led: ")) << line;
}

TEST_F(LedApplyTest, BlinkSettersGetTheLibrarysPatternNumbers) {
    // set_conf writes into the library's global tables, which outlive the manager, so a change
    // made here could otherwise reach later tests.
    AmdGlobals keep;
    qrapi::LedConfig c;
    (*c.mutable_amd_sgpio_blink_rate())[qrapi::LP_FAILURE] = 3;
    (*c.mutable_amd_sgpio_blink_rate())[qrapi::LP_LOCATE] = 11;
    qrapi::AMDSgpioLedPattern rebuild;
    rebuild.set_error(1);
    rebuild.set_locate(4);
    rebuild.set_activity(5);
    (*c.mutable_amd_sgpio_blink_pattern())[qrapi::LP_REBUILD] = rebuild;
    mgr->set_conf(c);
    // The configuration is keyed by LP_ values while the library's tables are indexed by
    // LED_IBPI_PATTERN_ values, so set_conf has to translate the key before it writes.
    EXPECT_EQ(ibpi_pattern[LED_IBPI_PATTERN_FAILED_DRIVE], 3);
    EXPECT_EQ(ibpi_pattern[LED_IBPI_PATTERN_LOCATE], 11);
    const amd_led_triple t = tx_leds_blink_gen_a[LED_IBPI_PATTERN_REBUILD];
    EXPECT_EQ((std::vector<int>{t.error, t.locate, t.activity}), (std::vector<int>{1, 4, 5}));
    EXPECT_TRUE(log.contains("led: amd sgpio set blink rate, pattern failure with 3"));
    EXPECT_TRUE(log.contains("led: amd sgpio set blink pattern, pattern rebuild with error: 1, locate: 4, activity: 5"));
}

}  // namespace
}  // namespace led_test
