// The controller object against a fake core whose "core process" is a forked child of the test:
// state derivation and binding, verification of the core's pid, the heartbeat, the kill policy on
// the injected clock, unbinding, the commit-flow operations and the filing of the core's status.
#include "tests/server/controller/controller_fixture.h"

#include "server/controller/controller_record.h"

namespace {

using namespace controller_test;

// The expected text is the fixture's 16 identity bytes in order, cut into groups of 4, 2, 2, 2 and
// 6 bytes, with the leading zero of each byte kept.
TEST(ControllerUuidText, GroupsTheBytesInLowerCaseHex) {
    const std::string text = gpu_uuid_text(GPU_UUID);
    EXPECT_EQ(text, "GPU-ab010203-0405-0607-0809-0a0b0c0d0e0f");
    // Four characters of prefix, 32 hex digits and four dashes make 40.
    EXPECT_EQ(text.size(), 40u);
}

// A controller whose record carries a flag takes its state from that flag during construction.
// With both bits set (3) the result is OFFLINE, so the bit worth 1 outranks the bit worth 2, which
// alone gives FAILED.
TEST_F(ControllerTest, StoredFlagsGiveTheStateWithoutAnyCoreCall) {
    const struct {
        uint32_t flags;
        qrapi::ControllerState state;
    } cases[] = {{1, qrapi::CTS_OFFLINE}, {2, qrapi::CTS_FAILED}, {3, qrapi::CTS_OFFLINE}};
    for (const auto& c : cases) {
        add_record(c.flags);
        auto ctl = make();
        EXPECT_EQ(ctl->state, c.state) << c.flags;
        EXPECT_EQ(ctl->core_pid, 0);
        EXPECT_TRUE(log.contains("Controller0: Initialized state " + CtlrStateToString(c.state)));
    }
    // Checked once after the three cases: even a handshake would show up here, so a flagged
    // controller leaves the core untouched.
    EXPECT_TRUE(fake.calls().empty());
}

// Follows one successful bind from start to end: the handshake names the child's pid, the pid
// passes verification and is published in the shared ipc block, the device is created and the
// heartbeat starts.
TEST_F(ControllerTest, BindingPublishesTheVerifiedCoreAndCreatesTheDevice) {
    CoreChild child;
    add_record(0);
    answer_pid(child.pid);
    auto ctl = make();
    EXPECT_EQ(ctl->state, qrapi::CTS_ONLINE);
    EXPECT_EQ(ctl->core_pid, child.pid);
    EXPECT_EQ(ipc.core_pid[0], child.pid);
    EXPECT_TRUE(ctl->update_pending);
    EXPECT_TRUE(ctl->heartbeat_running);
    EXPECT_TRUE(log.contains("Controller0: GPU UUID GPU-ab010203-0405-0607-0809-0a0b0c0d0e0f"));
    EXPECT_TRUE(log.contains(fmt::format("Controller0: Binding GPU on Core0 PID {}", child.pid)));
    EXPECT_TRUE(log.contains("Controller0: State transitted from INIT to ONLINE"));
    // The GPU is not in the enumeration: bound all the same, with no location.
    EXPECT_TRUE(log.contains("Controller0: GPU GPU-ab010203-0405-0607-0809-0a0b0c0d0e0f not found among the host's GPUs"));
    auto created = fake.calls("GdevCreate");
    ASSERT_EQ(created.size(), 1u);
    auto req = created[0].as<qrcore::GdevCreateReq>();
    EXPECT_EQ(req.ctlr_id(), 0u);
    EXPECT_EQ(req.uuid(), "GPU-ab010203-0405-0607-0809-0a0b0c0d0e0f");
    // Because the GPU was not found in the enumeration, the request carries an empty address and
    // -1 as its NUMA node. The core still gets the UUID, which is what identifies the device.
    EXPECT_EQ(req.pci_addr(), "");
    EXPECT_EQ(req.numa(), -1);
    EXPECT_EQ(req.mig_profile(), -1);
    EXPECT_TRUE(ctl->has_transient(qrapi::CTTF_STATE_CHANGE));
    ctl->unbind_gpu();
}

// Two separate ways to fail before any device exists: first a valid UUID with no core listening,
// then a listening core with a bad UUID. Both end in MISSING rather than in an error from the
// constructor.
TEST_F(ControllerTest, NoCoreOrNoValidUuidLeavesTheControllerMissing) {
    // The sentinel tells "never written" apart from "written as 0", since a kick-out also leaves 0
    // in this slot.
    ipc.core_pid[0] = UNTOUCHED;
    // A static member, so it has to be set before make(), which runs the connection attempt. Zero
    // keeps the test from waiting for a core that will not come.
    QorinController::core_connect_wait_secs = 0;
    fake.stop();
    add_record(0);
    auto ctl = make();
    EXPECT_EQ(ctl->state, qrapi::CTS_MISSING);
    EXPECT_TRUE(log.contains("Failed to connect Core0"));
    EXPECT_EQ(ctl->core_pid, 0);
    EXPECT_EQ(ipc.core_pid[0], UNTOUCHED);

    ASSERT_TRUE(fake.start());
    // One byte short of the 16 that a GPU UUID has. The core is serving again, so the identity is
    // what stops this bind.
    add_record(0, std::string(15, '\1'));
    auto wrong = make();
    EXPECT_EQ(wrong->state, qrapi::CTS_MISSING);
    EXPECT_TRUE(log.contains("Controller0: invalid GPU uuid in configuration"));
    EXPECT_TRUE(fake.calls().empty()) << "no core call carries a wrong identity";
    EXPECT_EQ(ipc.core_pid[0], UNTOUCHED);
}

// The pid in a handshake is only a claim by whoever answers the port. It ends up published and may
// later be signalled, so the controller checks the process behind it first. Each case breaks one
// expectation: the server itself, pid 1, a wrong process name, a wrong owner.
TEST_F(ControllerTest, ACorePidThatIsNotOurCoreIsNeitherPublishedNorSignalled) {
    CoreChild other_name("sleep");
    // The name is right here and the owner is wrong, so this child isolates the uid check.
    CoreChild other_uid("qorin_core", 65534);
    const struct {
        const char* what;
        int32_t pid;
    } cases[] = {{"own pid", getpid()}, {"pid 1", 1}, {"other name", other_name.pid},
                 {"other uid", getuid() == 0 ? other_uid.pid : -1}};
    for (const auto& c : cases) {
        if (c.pid == -1) continue;  // only root can start a child under another uid
        SCOPED_TRACE(c.what);
        ipc.core_pid[0] = UNTOUCHED;
        add_record(0);
        answer_pid(c.pid);
        // Without this, the "Failed to get Core PID" line of the previous case would satisfy the
        // check below.
        log.clear();
        auto ctl = make();
        EXPECT_EQ(ctl->state, qrapi::CTS_MISSING);
        EXPECT_EQ(ctl->core_pid, 0);
        EXPECT_EQ(ipc.core_pid[0], UNTOUCHED);
        EXPECT_TRUE(log.contains("Controller0: Failed to get Core PID"));
        // The text after "refused: " is the reason and is left open here, so the lines are matched
        // by their prefix up to the pid.
        const auto texts = log.texts();
        EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [&](const std::string& t) {
            return t.rfind(fmt::format("Controller0: Core PID {} refused: ", c.pid), 0) == 0;
        }));
    }
    EXPECT_TRUE(fake.calls("GdevCreate").empty());
    // Both children still alive after the loop shows that a refused pid gets no SIGKILL, unlike a
    // verified core whose device creation fails.
    EXPECT_TRUE(other_name.running());
    EXPECT_TRUE(other_uid.running());
}

// Here the pid has already passed verification when the device creation fails, so the core is
// known to be ours and is killed straight away, with no advance of the injected clock.
TEST_F(ControllerTest, RefusedDeviceCreationKillsTheCoreAtOnce) {
    CoreChild child;
    // Starting disabled makes construction skip the bind, so that enable() is the call that runs
    // it and its return value can be checked.
    add_record(qrapi::CTF_DISABLED);
    answer_pid(child.pid);
    auto ctl = make();
    fake.answer("GdevCreate", StatusCode::NOT_FOUND, "no such GPU");
    // The caller gets -121 while the log line checked below keeps the cause: NOT_FOUND is gRPC
    // code 5, hence "bind gpu error -5".
    EXPECT_EQ(ctl->enable(), -121);
    EXPECT_TRUE(child.killed_by_sigkill());
    EXPECT_EQ(ipc.core_pid[0], 0);
    EXPECT_EQ(stored_flags(), uint32_t(qrapi::CTF_DISABLED)) << "the flag stays";
    ctl->revalidate_state();
    // MISSING, although the disabled flag is still stored: having been kicked out takes precedence
    // over the flag when the state is derived again.
    EXPECT_EQ(ctl->state, qrapi::CTS_MISSING);
    EXPECT_TRUE(log.contains("Controller0: bind gpu error -5"));
}

// Detection and reaction are split. The heartbeat merely logs its finding and raises
// heartbeat_failed; the next sync_core_state() does the kick-out. Each fault below breaks a
// different heartbeat check: the process name, the pid in the handshake, the handshake itself.
TEST_F(ControllerTest, HeartbeatFailureIsActedOnByTheNextSync) {
    const struct {
        const char* what;
        std::function<void(CoreChild&)> fault;
        std::string line;  // with the pid
    } cases[] = {
        {"renamed", [](CoreChild& c) { ASSERT_TRUE(c.rename("qorin_server")); },
         "Core0({}) process gone"},
        {"pid changed", [this](CoreChild&) { answer_pid(4243); }, "Core0({}) pid changed: 4243"},
        {"no handshake", [this](CoreChild&) { fake.answer("HandShake", StatusCode::UNAVAILABLE); },
         "Core0({}) handshake failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Answers stay in force on the shared fake, so a case must not inherit a failing
        // handshake: the bind in bound() needs a working one.
        fake.answer("HandShake", StatusCode::OK);
        CoreChild child;
        auto ctl = bound(child);
        c.fault(child);
        // The heartbeat runs beside the test, so its result has to be awaited before
        // sync_core_state() is called; an earlier sync would find nothing to act on.
        ASSERT_TRUE(wait_until([&] { return ctl->heartbeat_failed.load(); }));
        EXPECT_TRUE(log.contains(fmt::format(fmt::runtime(c.line), child.pid)));
        // 1 reports that this pass changed the controller's condition. The repeated sync at the
        // end returns 0, so one failure is acted on once.
        EXPECT_EQ(ctl->sync_core_state(), 1);
        EXPECT_TRUE(log.contains("Controller0: heartbeat failed; set MISSING"));
        // No clock advance is needed: a core that fails its heartbeat is killed at once, while a
        // kernel error grants it a delay.
        EXPECT_TRUE(child.killed_by_sigkill());
        EXPECT_EQ(ipc.core_pid[0], 0);
        EXPECT_TRUE(ctl->has_transient(qrapi::CTTF_OUT));
        ctl->revalidate_state();
        EXPECT_EQ(ctl->state, qrapi::CTS_MISSING);
        EXPECT_EQ(ctl->sync_core_state(), 0);
    }
}

// A kernel error takes the core out of service immediately but postpones the kill by 120 s on the
// injected clock. Word 2 is fatal and stores CTF_BAD, giving FAILED; word 1 stores nothing and
// gives MISSING.
TEST_F(ControllerTest, KernelErrorWordKillsTheCoreOnlyAfterTheDelay) {
    const struct {
        int32_t word;
        qrapi::ControllerState state;
        uint32_t flags;
        const char* line;
    } cases[] = {{2, qrapi::CTS_FAILED, qrapi::CTF_BAD, "Controller0: kernel fatal error; set FAILED"},
                 {1, qrapi::CTS_MISSING, 0, "Controller0: kernel non-fatal error; set MISSING"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        CoreChild child;
        auto ctl = bound(child);
        ipc.kern_error[0] = c.word;
        EXPECT_EQ(ctl->sync_core_state(), 1);
        EXPECT_TRUE(log.contains(c.line));
        EXPECT_EQ(stored_flags(), c.flags);
        // The pid is withdrawn from the shared block at once, long before the process itself is
        // killed.
        EXPECT_EQ(ipc.core_pid[0], 0);
        ctl->revalidate_state();
        EXPECT_EQ(ctl->state, c.state);

        // Advancing by a difference lands exactly 119 s after kick_out_time, however far the clock
        // has already moved. One more second then reaches the 120 s limit, which pins the boundary
        // from both sides.
        clock.advance(ctl->kick_out_time + 119s - clock.mono_now());
        EXPECT_EQ(ctl->sync_core_state(), 0);
        EXPECT_TRUE(child.running());
        // The error word stays in place as long as the kill is pending and is reset to 0 together
        // with it.
        EXPECT_EQ(ipc.kern_error[0], c.word);
        clock.advance(1s);
        ctl->sync_core_state();
        EXPECT_TRUE(child.killed_by_sigkill());
        EXPECT_TRUE(log.contains(fmt::format("Force kill qorin_core pid: {}", child.pid)));
        EXPECT_EQ(ipc.kern_error[0], 0);
        EXPECT_FALSE(ctl->pending_kill);
        // The fatal case left CTF_BAD in its stored record. Emptying the map keeps that record out
        // of the next case.
        config->mutable_stored()->mutable_controller_map()->clear();
    }
}

// When the delay has run out, the pending kill is looked at again instead of being carried out
// blindly. A core under a tracer is left alone, and a core that has already ended must not be
// signalled through its old pid.
TEST_F(ControllerTest, PendingKillSparesATracedOrEndedCore) {
    {
        CoreChild child;
        auto ctl = bound(child);
        // PTRACE_SEIZE attaches without stopping the child, so it goes on running and is merely
        // marked as traced. Where ptrace is refused, the skip ends the test here, the second half
        // included.
        if (ptrace(PTRACE_SEIZE, child.pid, nullptr, nullptr) != 0) GTEST_SKIP() << "ptrace not permitted here";
        ipc.kern_error[0] = 2;
        ctl->sync_core_state();
        clock.advance(121s);
        ctl->sync_core_state();
        EXPECT_TRUE(child.running());
        // Sparing the core still settles the matter: the pending kill is dropped and the error
        // word reset, so later syncs do not try again.
        EXPECT_FALSE(ctl->pending_kill);
        EXPECT_EQ(ipc.kern_error[0], 0);
        EXPECT_FALSE(log.contains(fmt::format("Force kill qorin_core pid: {}", child.pid)));
    }
    CoreChild child;
    auto ctl = bound(child);
    ipc.kern_error[0] = 1;
    ctl->sync_core_state();
    child.exit_now();
    ASSERT_TRUE(child.exited_by_itself());  // reaped: the pid is free for anyone
    clock.advance(121s);
    ctl->sync_core_state();
    EXPECT_FALSE(ctl->pending_kill);
    EXPECT_FALSE(log.contains(fmt::format("Force kill qorin_core pid: {}", child.pid)));
}

// The clock is not advanced: nobody would be left to carry out the kill once the controller is
// gone, so the destructor does it without waiting for the delay.
TEST_F(ControllerTest, DestructionCarriesOutAPendingKillAtOnce) {
    CoreChild child;
    auto ctl = bound(child);
    ipc.kern_error[0] = 2;
    ctl->sync_core_state();
    ctl.reset();
    EXPECT_TRUE(child.killed_by_sigkill());
    EXPECT_EQ(ipc.kern_error[0], 0);
}

// After a successful GdevRemove the unbind polls for the end of the process, sleeping between
// looks. The sleeps are held here so the child can exit during a chosen one.
TEST_F(ControllerTest, UnbindWaitsForTheCoreToEndItself) {
    CoreChild child;
    auto ctl = bound(child);
    fake.hold("GdevRemove");
    // Runs on its own thread because it blocks twice, first in the held GdevRemove and then in the
    // held sleeps.
    auto unbound = std::async(std::launch::async, [&] { return ctl->unbind_gpu(); });
    ASSERT_TRUE(fake.wait_calls("GdevRemove", 1));
    // The heartbeat has stopped; from here every sleep is the unbind's wait, stepped one by one.
    clock.hold_sleeps();
    const size_t base = clock.sleeps().size();
    fake.release("GdevRemove");
    for (size_t i = 1; i <= 3; ++i) {
        clock.wait_sleeps(base + i);
        // The child ends during the third sleep. The unbind wakes up, finds the process gone and
        // returns without a fourth sleep, which is why the total is base + 3.
        if (i == 3) {
            child.exit_now();
            ASSERT_TRUE(child.exited_by_itself());
        }
        clock.release_sleeps();
    }
    EXPECT_EQ(unbound.get(), 0);
    EXPECT_EQ(clock.sleeps().size(), base + 3);
    EXPECT_EQ(ipc.core_pid[0], 0);
    EXPECT_EQ(ctl->core_pid, 0);
    EXPECT_FALSE(log.contains(fmt::format("Timed out waiting for core0 force kill pid {}", child.pid)));
    EXPECT_TRUE(log.contains(fmt::format("Controller0: GPU unbound from core({}) successfully", child.pid)));
}

// The fake clock lets 100 sleeps of 100 ms, ten seconds in all, pass without real waiting. After
// that the core is killed, and the unbind still returns 0 because the device removal itself
// succeeded.
TEST_F(ControllerTest, UnbindKillsACoreThatOutlivesTheWait) {
    CoreChild child;
    auto ctl = bound(child);
    EXPECT_EQ(ctl->unbind_gpu(), 0);
    EXPECT_TRUE(child.killed_by_sigkill());
    EXPECT_EQ(count_sleeps(100ms), 100u);
    EXPECT_TRUE(log.contains(fmt::format("Timed out waiting for core0 force kill pid {}", child.pid)));
}

// While the removal fails the core may still own the device, so unbind_gpu() leaves it running and
// published. shutdown() goes further: when its unbind fails too, it kicks the core out.
TEST_F(ControllerTest, FailedRemovalKeepsTheCorePublishedUntilShutdownKicksItOut) {
    CoreChild child;
    auto ctl = bound(child);
    fake.answer("GdevRemove", StatusCode::INTERNAL);
    EXPECT_EQ(ctl->unbind_gpu(), -121);
    EXPECT_EQ(ipc.core_pid[0], child.pid);
    EXPECT_EQ(ctl->core_pid, child.pid);
    EXPECT_TRUE(child.running());
    // The unbind's own code again. A failing LauncherShutdown would give -13, as the table of
    // failed core calls shows.
    EXPECT_EQ(ctl->shutdown(), -121);
    EXPECT_TRUE(child.killed_by_sigkill());
    EXPECT_EQ(ipc.core_pid[0], 0);
    ctl->revalidate_state();
    EXPECT_EQ(ctl->state, qrapi::CTS_MISSING);
}

// The paused flag makes both operations idempotent: resuming an unpaused controller and pausing a
// paused one return 0 without a core call.
TEST_F(ControllerTest, PauseAndResumeFollowThePausedFlag) {
    CoreChild child;
    auto ctl = bound(child);
    EXPECT_EQ(ctl->resume({}), 0);
    EXPECT_TRUE(log.contains("Controller0: Not paused, cannot resume"));
    EXPECT_EQ(ctl->pause(), 0);
    EXPECT_EQ(ctl->pause(), 0);
    EXPECT_EQ(fake.calls("LauncherPause").size(), 1u);
    EXPECT_TRUE(fake.calls("LauncherResume").empty());
    qrcore::CoreResumeInfo info;
    (*info.mutable_dg_active_map())[3] = true;
    EXPECT_EQ(ctl->resume(info), 0);
    auto resumed = fake.calls("LauncherResume");
    ASSERT_EQ(resumed.size(), 1u);
    // The resume information reaches the core unchanged, here the entry for group 3.
    EXPECT_TRUE(resumed[0].as<qrcore::CoreResumeInfo>().dg_active_map().at(3));
    EXPECT_FALSE(ctl->paused);
    ctl->unbind_gpu();
}

// Any of these calls failing is taken as a sign that the core can no longer be relied on, so it is
// killed without delay and the controller becomes MISSING. The caller sees -13, the negated gRPC
// code INTERNAL. The resume case sets paused by hand, as resume() would otherwise return before
// calling; the status case maps the 1 of sync_core_state() to -13 to fit the table.
TEST_F(ControllerTest, AFailedCoreCallKicksTheCoreOutAtOnce) {
    const struct {
        const char* rpc;
        std::function<int(QorinController&)> call;
        const char* line;  // empty: the client's own line only
    } cases[] = {
        {"LauncherPause", [](QorinController& c) { return c.pause(); }, ""},
        {"LauncherResume", [](QorinController& c) { c.paused = true; return c.resume({}); }, ""},
        {"GdevNsTblSetup",
         [](QorinController& c) { return c.setup_ns_table(1, 2, 3, 0, 4096, qrapi::AllocRanges{}, 0); },
         "Controller0 (ONLINE): Failed to setup_ns_table"},
        {"GdevNsTblClear", [](QorinController& c) { return c.clear_ns_table(1, 2); },
         "Controller0 (ONLINE): Failed to clear_ns_table"},
        {"GdevLegacyOffSetup", [](QorinController& c) { return c.setup_legacy_offset(1, {}); },
         "Controller0 (ONLINE): Failed to setup_legacy_offset"},
        {"GdevLegacyOffClear", [](QorinController& c) { return c.clear_legacy_offset(1); },
         "Controller0 (ONLINE): Failed to clear_legacy_offset"},
        {"LauncherShutdown", [](QorinController& c) { return c.shutdown(); }, ""},
        {"GdevFetchStatus", [](QorinController& c) { return c.sync_core_state() == 1 ? -13 : 0; },
         "Controller0: failed to fetch core status; set MISSING"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rpc);
        CoreChild child;
        auto ctl = bound(child);
        fake.answer(c.rpc, StatusCode::INTERNAL, "boom");
        EXPECT_EQ(c.call(*ctl), -13);
        if (*c.line) {
            EXPECT_TRUE(log.contains(c.line));
        }
        EXPECT_TRUE(child.killed_by_sigkill());
        EXPECT_EQ(ipc.core_pid[0], 0);
        ctl->revalidate_state();
        EXPECT_EQ(ctl->state, qrapi::CTS_MISSING);
        // Clears the armed failure, which would otherwise carry over to the following cases on the
        // shared fake.
        fake.answer(c.rpc, StatusCode::OK);
    }
}

// Disabling takes two steps: mark_disable() stores the flag and raises the transient mark, then
// disable() shuts the launcher down and removes the device. enable() reverses this and clears the
// stored flag once the bind has succeeded.
TEST_F(ControllerTest, AdministratorDisableAndEnableArePersisted) {
    CoreChild child;
    auto ctl = bound(child);
    EXPECT_EQ(ctl->mark_disable(), 0);
    EXPECT_EQ(stored_flags(), uint32_t(qrapi::CTF_DISABLED));
    EXPECT_TRUE(ctl->has_transient(qrapi::CTTF_DISABLING));
    // Holding the removal gives the child time to exit while the call is in progress. Otherwise
    // the unbind would wait out its ten seconds and kill it.
    fake.hold("GdevRemove");
    auto disabled = std::async(std::launch::async, [&] { return ctl->disable(); });
    ASSERT_TRUE(fake.wait_calls("GdevRemove", 1));
    child.exit_now();  // as a core does after its device is removed
    ASSERT_TRUE(child.exited_by_itself());
    fake.release("GdevRemove");
    EXPECT_EQ(disabled.get(), 0);
    EXPECT_EQ(fake.calls("LauncherShutdown").size(), 1u);
    EXPECT_FALSE(ctl->has_transient(qrapi::CTTF_DISABLING));
    ctl->revalidate_state();
    EXPECT_EQ(ctl->state, qrapi::CTS_OFFLINE);
    // With no device bound, break_gdev() returns 0 and sends nothing. The same call after enable()
    // below does reach the core.
    EXPECT_EQ(ctl->break_gdev(), 0);
    EXPECT_TRUE(fake.calls("GdevBreak").empty());

    // The first child has ended, so enabling needs a new process and a handshake that names its
    // pid.
    CoreChild again;
    answer_pid(again.pid);
    EXPECT_EQ(ctl->enable(), 0);
    EXPECT_EQ(stored_flags(), 0u);
    ctl->revalidate_state();
    EXPECT_EQ(ctl->state, qrapi::CTS_ONLINE);
    EXPECT_EQ(ipc.core_pid[0], again.pid);
    EXPECT_EQ(ctl->break_gdev(), 0);
    EXPECT_EQ(fake.calls("GdevBreak").size(), 1u);
    ctl->unbind_gpu();
}

// The stored disabled flag does not hide the kick-out, so the state is MISSING when disable()
// runs. The launcher must be shut down in that state as well, and the fake can count the call
// because it serves independently of the child.
TEST_F(ControllerTest, DisablingAMissingControllerStillShutsTheLauncherDown) {
    CoreChild child;
    auto ctl = bound(child);
    ctl->mark_disable();
    ctl->kick_out(false, true);
    ctl->revalidate_state();
    ASSERT_EQ(ctl->state, qrapi::CTS_MISSING);
    ctl->mark_transient_done(qrapi::CTTF_DISABLING);
    EXPECT_EQ(ctl->disable(), 0);
    EXPECT_EQ(fake.calls("LauncherShutdown").size(), 1u);
    // The transient mark and its clear mask must both have lost the bit, so that the disabling
    // leaves nothing behind in either word.
    EXPECT_EQ(ctl->transient_flags & qrapi::CTTF_DISABLING, 0u);
    EXPECT_EQ(ctl->transient_clear_mask & qrapi::CTTF_DISABLING, 0u);
}

TEST_F(ControllerTest, CoreStatusIsFiledInTheReplysOrder) {
    CoreChild child;
    auto ctl = bound(child);
    EXPECT_EQ(ctl->sync_core_state(), 0);  // an empty reply: nothing filed, nothing logged
    EXPECT_FALSE(log.contains("events dropped"));

    qrcore::GdevFetchStatusRes res;
    // Three group events plus the one drive event below make the 4 events in the log line.
    for (uint32_t dg : {3u, 3u, 5u}) {
        auto* e = res.add_dg_events();
        e->set_dg_id(dg);
        e->set_event_type(qrapi::GEVT_CC_FORCE_RESYNCED);
    }
    res.add_pd_events()->set_dg_id(5);
    (*res.mutable_dropped_events())[2] = 7;
    (*res.mutable_dropped_events())[9] = 1;
    (*res.mutable_dropped_events())[11] = 4;  // not a type the core may send
    // The map key is 6 but the message names group 4. The status is later popped under 4, so the
    // message's own id decides where it is filed.
    qrcore::GdevRebuildStatus rebuild;
    rebuild.set_dg_id(4);
    rebuild.set_rebuild_type(0x01);
    (*res.mutable_rebuild_status())[6] = rebuild;
    res.set_lba_alert_stage(qrapi::LBA_ALERT_INPROG);
    fake.reply("GdevFetchStatus", res);

    EXPECT_EQ(ctl->update_core_status(), 0);
    // The 8 dropped events are 7 + 1. The 4 counted under type 11 are out of range and are left
    // out of the sum.
    EXPECT_TRUE(log.contains("Controller0: got 4 events and 8 events dropped"));
    EXPECT_TRUE(log.contains("Controller0: dropped-event type 11 out of range"));
    EXPECT_EQ(ctl->core_status.pop_dg_events(3).size(), 2u);
    EXPECT_EQ(ctl->core_status.pop_pd_events(5).size(), 1u);
    EXPECT_EQ(ctl->core_status.pop_dropped_events(),
              (CoreStatus::EventCounts{{qrapi::GEVT_CC_FORCE_RESYNCED, 7}, {qrapi::GEVT_PD_CMD_ERROR, 1}}));
    // Three received events of this type and the 7 dropped ones add up to 10, so the counter stays
    // right even when events are lost.
    EXPECT_EQ(ctl->core_status.pop_cc_event_counter(), (CoreStatus::EventCounts{{qrapi::GEVT_CC_FORCE_RESYNCED, 10}}));
    qrcore::GdevRebuildStatus out;
    EXPECT_EQ(ctl->core_status.pop_rebuild_status(4, 0x6F, out), 0) << "filed under its own group";
    EXPECT_EQ(ctl->lba_alert_stage, qrapi::LBA_ALERT_INPROG);

    fake.answer("GdevFetchStatus", StatusCode::INTERNAL, "boom");
    // The gRPC code comes back negated here, whereas sync_core_state() answers the same failure
    // with 1.
    EXPECT_EQ(ctl->update_core_status(), -13);
    EXPECT_TRUE(log.contains("Controller0 (ONLINE): Failed to update_core_status"));
    // Popping emptied this group's queue earlier, so an empty result now means that the failed
    // fetch added nothing.
    EXPECT_TRUE(ctl->core_status.pop_dg_events(3).empty()) << "nothing filed from a failed fetch";
    ctl->unbind_gpu();
}

// The record takes the raw 16 identity bytes, not their text form, and starts with no flags, so
// neither the disabled nor the failed state applies to it. The last argument becomes the record's
// own uuid.
TEST(ControllerRecord, MadeFromTheGpusIdentity) {
    DevCommonLib::GPUIDs gpu(GPU_UUID, gpu_uuid_text(GPU_UUID), "SN7", "Emulated GPU", pci_bdf_t{}, 0, 1, 80, -1);
    auto record = controller_record_from_gpu(1, gpu, 77);
    EXPECT_EQ(record.id(), 1u);
    EXPECT_EQ(record.flags(), 0u);
    EXPECT_EQ(record.fullname(), "Emulated GPU");
    EXPECT_EQ(record.gpu_uuid(), std::string(GPU_UUID.begin(), GPU_UUID.end()));
    EXPECT_EQ(record.sn(), "SN7");
    EXPECT_EQ(record.mig_uuid(), "");
    EXPECT_EQ(record.uuid(), 77u);
}

}  // namespace
