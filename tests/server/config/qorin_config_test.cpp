#include "tests/server/config/config_fixture.h"

#include "server/config/metadata_layout.h"

#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

namespace config_test {
namespace {

using L = spdlog::level::level_enum;

uint64_t packed(uint64_t major, uint64_t minor, uint64_t patch, uint64_t build) {
    return major << 40 | minor << 32 | patch << 16 | build;
}

TEST_F(ConfigTest, NoFileOrAnEmptyOneMakesANewConfigurationWithHeaderAndMode0600) {
    for (bool empty_file : {false, true}) {
        SCOPED_TRACE(empty_file ? "empty file" : "no file");
        if (empty_file) put_file("");
        LogCapture logs;
        auto config = reload();
        ASSERT_TRUE(config);
        EXPECT_EQ(QorinConfig::get_instance(), config) << "one object per process";
        const auto& c = config->stored();
        EXPECT_EQ(c.config_ver(), 9u);
        EXPECT_EQ(c.config_epoch(), 1u);
        EXPECT_EQ(c.qorin_ver(), qorin_running_version());
        for (uint64_t half : {c.uuid_low(), c.uuid_high()}) {
            EXPECT_GE(half, 1ull << 61);
            EXPECT_LE(half, 1ull << 62);
        }
        EXPECT_FALSE(config->changed);
        qrapi::QorinConfig on_disk;
        ASSERT_TRUE(file_message(on_disk));
        EXPECT_EQ(on_disk.SerializeAsString(), c.SerializeAsString());
        EXPECT_EQ(mode(), 0600u);
        EXPECT_TRUE(logs.contains("Config UUID: " + config->uuid_str()));
        std::filesystem::remove(path());
    }
}

// Every start-up path over an existing file: what loads, what is logged, and whether the file is
// left byte-identical or rewritten.
TEST_F(ConfigTest, LoadingAnExistingFile) {
    const uint64_t running = qorin_running_version();
    auto with_version = [](uint64_t v) {
        auto c = current_message(5);
        c.set_qorin_ver(v);
        return file_form(c);
    };
    auto payload_flipped = [] {
        std::string f = file_form(current_message(5));
        f[4096 + 3] ^= 1;
        return f;
    };
    auto header_layout_10 = [] {
        auto c = current_message(5);
        std::string f = file_form(c);
        qorin_meta_config_hdr hdr;
        std::memcpy(&hdr, f.data(), sizeof hdr);
        hdr.config_ver = 10;
        qorin_meta_seal(hdr);
        return std::string(reinterpret_cast<const char*>(&hdr), sizeof hdr) + f.substr(4096);
    };
    auto layout = [](uint32_t ver) {
        auto c = current_message(5);
        c.set_config_ver(ver);
        return file_form(c);
    };
    const std::string corrupted = "QORIN config file corrupted: " + path();
    struct Case {
        const char* name;
        std::string file;
        bool loads;
        bool rewritten;
        uint64_t qorin_ver;  // after loading
        std::vector<CapturedLine> lines;
    };
    const std::string running_text = qorin_version_string(running);
    const Case cases[] = {
        {"bare message of an older release", current_message(5).SerializeAsString(), true, false, running, {}},
        {"current file", file_form(current_message(5)), true, false, running, {}},
        {"one payload byte changed", payload_flipped(), false, false, 0, {{L::err, corrupted}}},
        {"bare bytes that do not parse", "\xff\xff\xff", false, false, 0,
         {{L::err, "Failed to parse config using v1.2 format"}, {L::err, corrupted}}},
        {"header announces layout 10", header_layout_10(), false, false, 0,
         {{L::err, "Detected newer config version 10"},
          {L::err, "The running Qorin version " + running_text + " only support config version <= 9; abort..."}}},
        {"message announces layout 10", layout(10), false, false, 0,
         {{L::err, "Detected newer config version 10"},
          {L::err, "The running Qorin version " + running_text + " only support config version <= 9; abort..."}}},
        {"older layout", layout(8), true, true, running,
         {{L::info, "Detected config of previous version 8; upgrade config to v9..."},
          {L::info, "QORIN config upgrade done"}}},
        {"same release, higher build", with_version(running + 3), true, false, running + 3, {}},
        {"same release, lower build", with_version(running - 3), true, true, running,
         {{L::info, "Detected old Qorin version " + qorin_version_string(running - 3) + "; upgrade Qorin version to v" +
                        running_text + "..."},
          {L::info, "QORIN running version upgrade done"}}},
        {"release before the resynchronisation step", with_version(packed(1, 4, 0, 100)), true, true, running,
         {{L::info, "Detected old Qorin version 1.4.0-100; upgrade Qorin version to v" + running_text + "..."},
          {L::info, "QORIN running version upgrade done"}}},
        {"newer release", with_version(packed(1, 7, 3, 1)), false, false, 0,
         {{L::err, "Detected config of newer Qorin version 1.7.3-1; the running Qorin version is " + running_text +
                       "; abort..."}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put_file(c.file);
        LogCapture logs;
        auto config = reload();
        ASSERT_EQ(config != nullptr, c.loads);
        EXPECT_EQ(QorinConfig::instance != nullptr, c.loads);
        std::vector<CapturedLine> lines;
        for (auto& line : logs.lines()) {
            if (line.level >= L::info && line.text.rfind("Config UUID: ", 0) != 0) lines.push_back(line);
        }
        EXPECT_EQ(lines, c.lines);
        if (!c.rewritten) {
            EXPECT_EQ(file(), c.file) << "the file is left as it was";
        }
        if (!c.loads) continue;
        EXPECT_TRUE(logs.contains("Config UUID: " + config->uuid_str()));
        EXPECT_EQ(config->stored().qorin_ver(), c.qorin_ver);
        EXPECT_EQ(config->stored().config_epoch(), c.rewritten ? 6u : 5u);
        qrapi::QorinConfig on_disk;
        if (c.rewritten) {
            ASSERT_TRUE(file_message(on_disk));
            EXPECT_EQ(on_disk.qorin_ver(), running);
            EXPECT_EQ(on_disk.config_epoch(), 6u);
        }
    }
}

TEST_F(ConfigTest, ABareMessageGetsItsHeaderAtTheNextWrite) {
    put_file(current_message(5).SerializeAsString());
    auto config = reload();
    ASSERT_TRUE(config);
    EXPECT_EQ(config->write(nullptr, true), 0);
    qorin_meta_config_hdr hdr;
    qrapi::QorinConfig on_disk;
    ASSERT_TRUE(parse_copy(file(), hdr, on_disk));
    EXPECT_EQ(hdr.config_ver, 9u);
    EXPECT_EQ(hdr.epoch, 6u);
    EXPECT_EQ(hdr.payload_offset, 8192u) << "the file keeps the drive's payload offset";
    EXPECT_EQ(on_disk.config_epoch(), 6u);
}

TEST_F(ConfigTest, AFileThatCannotBeReadGivesNoConfiguration) {
    std::filesystem::create_directories(path());
    LogCapture logs;
    EXPECT_FALSE(reload());
    EXPECT_TRUE(logs.contains("Failed to open config file " + path() + ": Is a directory"));
}

TEST_F(ConfigTest, WriteWithNothingToDoTouchesNothing) {
    auto config = reload();
    ASSERT_TRUE(config);
    auto d = drive(0);
    Drives drives{d};
    const ino_t before = inode();
    LogCapture logs;
    EXPECT_EQ(config->write(&drives, false), 0);
    EXPECT_EQ(inode(), before);
    EXPECT_TRUE(d->copies.empty());
    EXPECT_EQ(config->stored().config_epoch(), 1u);
    EXPECT_EQ(logs.lines(), (std::vector<CapturedLine>{{L::trace, "Config no need to apply, skip it"}}));
}

TEST_F(ConfigTest, AChangeRaisesTheEpochAndWritesTheCopiesThenTheFile) {
    auto config = reload();
    ASSERT_TRUE(config);
    config->set_need_transform();
    Drives drives{drive(0), drive(3, qrapi::PDS_REBUILD)};
    LogCapture logs;
    EXPECT_EQ(config->write(&drives, false), 0);
    EXPECT_FALSE(config->changed);
    EXPECT_EQ(config->stored().config_epoch(), 2u);
    for (auto& d : drives) {
        ASSERT_EQ(d->copies.size(), 1u);
        qorin_meta_config_hdr hdr;
        qrapi::QorinConfig copy;
        ASSERT_TRUE(parse_copy(d->copies[0], hdr, copy));
        EXPECT_EQ(hdr.epoch, 2u);
        EXPECT_EQ(hdr.payload_offset, QORIN_META_CONFIG_PAYLOAD_OFFSET);
        EXPECT_TRUE(copy.need_transform());
        EXPECT_EQ(copy.config_epoch(), 2u);
    }
    qrapi::QorinConfig on_disk;
    ASSERT_TRUE(file_message(on_disk));
    EXPECT_EQ(on_disk.config_epoch(), 2u);
    EXPECT_TRUE(logs.contains("Updated meta config: PD0 PD3 ") || logs.contains("Updated meta config: PD3 PD0 "));
}

TEST_F(ConfigTest, OnlyAHeaderRewriteKeepsTheEpochAndWritesOnlyFlaggedDrives) {
    auto config = reload();
    ASSERT_TRUE(config);
    auto flagged = drive(1), plain = drive(2);
    flagged->transient_flags = qrapi::PDTF_REWRITE_HDR;
    Drives drives{flagged, plain};
    config->meta_rewrite_needed = true;
    const ino_t before = inode();
    EXPECT_EQ(config->write(&drives, false), 0);
    EXPECT_FALSE(config->meta_rewrite_needed);
    EXPECT_EQ(config->stored().config_epoch(), 1u);
    EXPECT_NE(inode(), before) << "the file is rewritten";
    EXPECT_EQ(flagged->copies.size(), 1u);
    EXPECT_TRUE(plain->copies.empty());
}

TEST_F(ConfigTest, ForeignFakeAndAbsentDrivesGetNoCopy) {
    auto config = reload();
    ASSERT_TRUE(config);
    auto foreign = drive(0, qrapi::PDS_FOREIGN), fake = drive(1), missing = drive(2, qrapi::PDS_MISSING);
    foreign->flags = qrapi::PDF_FOREIGN;
    fake->pd_type = qrapi::PDT_FAKE;
    Drives drives{foreign, fake, missing};
    LogCapture logs;
    EXPECT_EQ(config->write(&drives, true), 0);
    for (auto& d : drives) EXPECT_TRUE(d->copies.empty()) << d->pd_id;
    EXPECT_EQ(config->stored().config_epoch(), 2u);
    qrapi::QorinConfig on_disk;
    ASSERT_TRUE(file_message(on_disk));
    EXPECT_EQ(on_disk.config_epoch(), 2u);
    EXPECT_TRUE(logs.contains("Skip update_meta_config due to PD state in foreign"));
    EXPECT_TRUE(logs.contains("Skip update_meta_config due to PD state in online"));
    EXPECT_TRUE(logs.contains("Skip update_meta_config due to PD state in missing"));
}

TEST_F(ConfigTest, AFailingDriveIsReportedAndTheFileIsStillWritten) {
    auto config = reload();
    ASSERT_TRUE(config);
    auto good = drive(0), bad = drive(1), worse = drive(2);
    bad->result = -5;
    worse->result = -61;
    bad->taken_out_by_failure = worse->taken_out_by_failure = true;
    Drives drives{good, bad, worse};
    config->set_need_transform();
    LogCapture logs;
    EXPECT_EQ(config->write(&drives, false), -61);
    EXPECT_EQ(good->copies.size(), 1u);
    qrapi::QorinConfig on_disk;
    ASSERT_TRUE(file_message(on_disk));
    EXPECT_EQ(on_disk.config_epoch(), 2u);
    EXPECT_TRUE(logs.contains("Updated meta config: PD0 "));
    EXPECT_TRUE(logs.contains("Failed to update meta config: PD1 PD2 ") ||
                logs.contains("Failed to update meta config: PD2 PD1 "));
    EXPECT_EQ(stops, 0);
}

// The change is durable once the file and the copies are written. A drive that hangs on its copy
// holds that moment for COPY_DURABLE_WAIT once: its copy goes on alone, later writes leave the drive
// out (and do not wait for it) until it answers, and then it gets the current epoch.
TEST_F(ConfigTest, AHungDrivesCopyGoesOnAloneAndIsWrittenAgainOnceItAnswers) {
    auto config = reload();
    ASSERT_TRUE(config);
    Gate gate;
    auto good = drive(0), hung = drive(1);
    hung->hang = &gate;
    Drives drives{good, hung};
    int durable = 0;
    config->set_need_transform();
    LogCapture logs;
    EXPECT_EQ(config->write(&drives, false, [&] { ++durable; }), 0);
    EXPECT_EQ(durable, 1) << "a hung drive's copy held the change back";
    EXPECT_EQ(good->copies.size(), 1u);
    EXPECT_TRUE(logs.contains("Meta config copies still being written after " +
                              std::to_string(QorinConfig::COPY_DURABLE_WAIT.count()) + " ms: 1 drive(s)"));
    EXPECT_TRUE(hung->settled.empty()) << "settled only once it answers";

    logs.clear();
    config->unset_need_transform();
    EXPECT_EQ(config->write(&drives, false, [&] { ++durable; }), 0);
    EXPECT_EQ(durable, 2);
    EXPECT_EQ(good->copies.size(), 2u);
    EXPECT_FALSE(logs.contains("still being written after")) << "the next write did not wait for the hung drive";
    EXPECT_TRUE(logs.contains("PD1: meta config copy still being written, skipped"));

    gate.open();
    wait_answered(*hung, 1);
    ASSERT_EQ(hung->written.load(), 1);
    // Nothing changed, but the late copy holds epoch 2 of the file's 3: it is written again, and the
    // file, which holds epoch 3, is left alone.
    const ino_t file_before = inode();
    EXPECT_EQ(config->write(&drives, false, [&] { ++durable; }), 0);
    EXPECT_EQ(durable, 3);
    EXPECT_EQ(config->stored().config_epoch(), 3u);
    EXPECT_EQ(inode(), file_before);
    ASSERT_EQ(hung->copies.size(), 2u);
    qorin_meta_config_hdr hdr;
    qrapi::QorinConfig copy;
    ASSERT_TRUE(parse_copy(hung->copies[0], hdr, copy));
    EXPECT_EQ(hdr.epoch, 2u);
    ASSERT_TRUE(parse_copy(hung->copies[1], hdr, copy));
    EXPECT_EQ(hdr.epoch, 3u);
    EXPECT_EQ(hung->settled, (std::vector<int>{0, 0}));
    EXPECT_EQ(good->copies.size(), 2u) << "only the late drive is written again";

    EXPECT_EQ(config->write(&drives, false, [&] { ++durable; }), 0);
    EXPECT_EQ(hung->copies.size(), 2u) << "now current";
}

// A late copy is settled on the drive as it is when the copy answers, before the write's views are
// taken: its failure takes out the drive it was written for, and the same write records that loss,
// but says nothing of a drive that went and came back meanwhile, which is written again.
TEST_F(ConfigTest, ALateCopyIsSettledOnlyOnTheDrivesLifeItWasWrittenFor) {
    for (bool came_back : {false, true}) {
        SCOPED_TRACE(came_back ? "the drive went and came back" : "the same life");
        auto config = reload();
        ASSERT_TRUE(config);
        Gate gate;
        auto good = drive(0), hung = drive(1);
        hung->hang = &gate;
        hung->result = -5;
        hung->taken_out_by_failure = true;
        Drives drives{good, hung};
        int durable = 0;
        LogCapture logs;
        config->set_need_transform();
        EXPECT_EQ(config->write(&drives, false, [&] { ++durable; }), 0);
        EXPECT_EQ(durable, 1);
        if (came_back) {
            ++hung->life;
            hung->result = 0;
        }
        gate.open();
        wait_answered(*hung, 1);
        logs.clear();
        config->unset_need_transform();
        EXPECT_EQ(config->write(&drives, false, [&] { ++durable; }), 0);
        EXPECT_EQ(durable, 2);
        if (came_back) {
            EXPECT_EQ(hung->settled, (std::vector<int>{0})) << "only the new life's copy";
            EXPECT_EQ(hung->state, qrapi::PDS_ONLINE);
            EXPECT_EQ(hung->copies.size(), 1u) << "written again at once";
            EXPECT_FALSE(logs.contains("Failed to update meta config: PD1 -5"));
        } else {
            EXPECT_EQ(hung->settled, (std::vector<int>{-5}));
            EXPECT_EQ(hung->state, qrapi::PDS_MISSING);
            EXPECT_TRUE(logs.contains("Failed to update meta config: PD1 -5"));
            EXPECT_TRUE(logs.contains("Skip update_meta_config due to PD state in missing"));
            EXPECT_TRUE(logs.contains("Updated meta config: PD0 ")) << "and nothing of PD1";
        }
    }
}

// A change is durable only once the file holds it and so does a copy. A copy that failed and took
// its drive out leaves the change (and that loss) to be written again. A drive that stays in service
// after its copy failed (the daemon's own -12 or -22) holds nothing back once another drive took its
// copy. A change goes to it at once, pause or not; with nothing changed its copy is tried again at a
// pause that doubles with each failure, up to a bound, and only its copy is written: the file already
// holds the epoch.
TEST_F(ConfigTest, AFailedCopyOrFileLeavesTheChangeToBeWrittenAgain) {
    FakeClock clock;
    auto config = reload();
    ASSERT_TRUE(config);
    auto good = drive(0), gone = drive(1), stays = drive(2);
    gone->result = -5;
    gone->taken_out_by_failure = true;
    stays->result = -ENOMEM;
    Drives drives{good, gone, stays};
    int durable = 0;
    LogCapture logs;
    config->set_need_transform();
    EXPECT_EQ(config->write(&drives, false, [&] { ++durable; }), -5);
    EXPECT_EQ(durable, 0) << "the drive's loss is not written yet";
    EXPECT_TRUE(config->changed);
    EXPECT_EQ(gone->settled, (std::vector<int>{-5}));
    EXPECT_EQ(config->write(&drives, false, [&] { ++durable; }), 0);
    EXPECT_EQ(durable, 1);
    EXPECT_FALSE(config->changed);
    EXPECT_TRUE(gone->copies.empty());
    EXPECT_EQ(good->copies.size(), 2u);
    EXPECT_EQ(stays->settled, (std::vector<int>{-12, -12})) << "a change goes to it, paused or not";

    const uint64_t epoch = config->stored().config_epoch();
    const ino_t file_before = inode();
    const auto write = [&] { EXPECT_EQ(config->write(&drives, false, [&] { ++durable; }), 0); };
    const auto tries = [&] { return stays->settled.size(); };
    // Its second failure doubled the pause to 2 s.
    write();
    EXPECT_EQ(tries(), 2u);
    clock.advance(QorinConfig::COPY_RETRY_PAUSE);
    write();
    EXPECT_EQ(tries(), 2u) << "the pause doubled";
    EXPECT_EQ(durable, 3);
    clock.advance(QorinConfig::COPY_RETRY_PAUSE);
    write();
    EXPECT_EQ(tries(), 3u) << "tried again once its pause is over";
    // The pause stops growing at its bound.
    for (int i = 0; i < 8; ++i) {
        clock.advance(QorinConfig::COPY_RETRY_PAUSE_MAX);
        write();
        EXPECT_EQ(tries(), 4u + static_cast<size_t>(i));
    }
    // A drive that left and came back meanwhile is written at once.
    ++stays->life;
    write();
    EXPECT_EQ(tries(), 12u);
    EXPECT_EQ(inode(), file_before) << "the file holds the epoch: never written again";

    stays->result = 0;
    clock.advance(QorinConfig::COPY_RETRY_PAUSE_MAX);
    write();
    write();
    ASSERT_EQ(stays->copies.size(), 1u) << "written once it took its copy, then current";
    qorin_meta_config_hdr hdr;
    qrapi::QorinConfig copy;
    ASSERT_TRUE(parse_copy(stays->copies[0], hdr, copy));
    EXPECT_EQ(hdr.epoch, epoch);
    EXPECT_TRUE(copy.need_transform());
    EXPECT_EQ(good->copies.size(), 2u);
    EXPECT_EQ(config->stored().config_epoch(), epoch);
    EXPECT_EQ(inode(), file_before);
    int errors = 0;
    for (const auto& line : logs.lines())
        errors += line.level == L::err && line.text == "Failed to update meta config: PD2 -12";
    EXPECT_EQ(errors, 1);

    // The same for the file: the daemon is told to stop, and no write confirms the change meanwhile.
    const std::string etc = root.path() + "/etc";
    std::filesystem::rename(etc, etc + ".away");
    std::ofstream(etc) << "not a directory";
    config->unset_need_transform();
    durable = 0;
    EXPECT_EQ(config->write(&drives, false, [&] { ++durable; }), -ENOTDIR);
    EXPECT_EQ(config->write(&drives, false, [&] { ++durable; }), -ENOTDIR);
    EXPECT_EQ(durable, 0);
    EXPECT_EQ(stops, 2);
    std::filesystem::remove(etc);
    std::filesystem::rename(etc + ".away", etc);
    EXPECT_EQ(config->write(&drives, false, [&] { ++durable; }), 0);
    EXPECT_EQ(durable, 1);
    qrapi::QorinConfig on_disk;
    ASSERT_TRUE(file_message(on_disk));
    EXPECT_FALSE(on_disk.need_transform());
    EXPECT_EQ(on_disk.config_epoch(), config->stored().config_epoch());
}

// A group of two members as the drive-group records leave it: "drive-0" (a drive that keeps copies
// in the tests below) and `lost`, both in sync.
constexpr uint64_t GROUP_UUID = 77;

void store_pair(QorinConfig& config, const std::string& lost) {
    auto& c = *config.mutable_stored();
    int id = 0;
    for (const std::string guid : {"drive-0", lost.c_str()}) {
        auto& pd = (*c.mutable_pd_map_v3())[id];
        pd.set_pd_id(id);
        pd.set_guid(guid);
        pd.set_flags(qrapi::PDF_USED);
        auto& dg = (*c.mutable_dg_map())[0];
        dg.set_dg_id(0);
        dg.set_uuid(GROUP_UUID);
        dg.set_type(qrapi::DGT_QORIN);
        (*dg.mutable_physical_drives_map())[id] = guid;
        ++id;
    }
    config.changed = true;
}

void mark_record(QorinConfig& config, const std::string& guid, uint32_t flags) {
    for (auto& [id, pd] : *config.mutable_stored()->mutable_pd_map_v3())
        if (pd.guid() == guid) pd.set_flags(pd.flags() | flags);
    config.changed = true;
}

// A member's loss is recorded once a copy that a start without the file reads holds it: while every
// drive that keeps a copy fails it (staying in service) or hangs, the loss stays unrecorded, though
// the file holds it (its epoch in the group's record); a later write with nothing new does not record
// it either. Meanwhile the copies are tried again at every write that a loss waits for (`urgent`),
// and at their doubling pause otherwise. Once one copy lands the loss is recorded, without a new
// epoch. A member that the file still holds in sync is no recorded loss before the file holds it,
// whatever the drives; a list without any drive that keeps a copy leaves the file alone to hold it.
TEST_F(ConfigTest, AMembersLossIsRecordedOnceACopyOfItsEpochLands) {
    struct Case {
        const char* name;
        std::vector<int> results;  // per drive: its copy's result, 1 for a hung drive
        bool keeps_copies;         // false: every drive is foreign
    };
    const std::vector<Case> cases = {
        {"every copy refused", {-ENOMEM, -EINVAL}, true},
        {"one drive, refused", {-EINVAL}, true},
        {"one drive, hung", {1}, true},
        {"refused beside hung", {-ENOMEM, 1}, true},
        {"no drive keeps a copy", {0, 0}, false},
    };
    const std::string lost = "member-x";
    const std::set<std::string> survivor{"drive-0"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock;
        auto config = reload();
        ASSERT_TRUE(config);
        Gate gate;
        Drives drives;
        for (size_t i = 0; i < c.results.size(); ++i) {
            auto d = drive(static_cast<int>(i));
            if (!c.keeps_copies) d->flags = qrapi::PDF_FOREIGN;
            drives.push_back(d);
        }
        int durable = 0;
        const auto write = [&](bool urgent) {
            EXPECT_EQ(config->write(&drives, false, [&] { ++durable; }, urgent), 0);
        };
        const auto unrecorded = [&] { return config->unrecorded_losses(GROUP_UUID, survivor, drives); };
        store_pair(*config, lost);
        write(false);
        EXPECT_TRUE(unrecorded() == std::vector<std::string>{lost}) << "the file holds it in sync";

        for (size_t i = 0; i < drives.size(); ++i) {
            if (c.results[i] == 1) drives[i]->hang = &gate;
            drives[i]->result = c.results[i] == 1 ? 0 : c.results[i];
        }
        mark_record(*config, lost, qrapi::PDF_DEGRADED);
        write(true);
        const uint64_t epoch = config->stored().config_epoch();
        EXPECT_EQ(durable, 2) << "the file holds the change";
        EXPECT_EQ(config->stored().dg_map().at(0).member_loss_epochs().at(lost), epoch);
        if (!c.keeps_copies) {
            EXPECT_TRUE(unrecorded().empty()) << "the file alone holds it";
            continue;
        }
        EXPECT_TRUE(unrecorded() == std::vector<std::string>{lost}) << "recorded with the loss on no drive";
        std::vector<size_t> tried;
        for (const auto& d : drives) tried.push_back(d->settled.size());
        write(true);
        EXPECT_TRUE(unrecorded() == std::vector<std::string>{lost}) << "recorded by a write with nothing new";
        for (size_t i = 0; i < drives.size(); ++i) {
            if (c.results[i] < 0) {
                EXPECT_EQ(drives[i]->settled.size(), tried[i] + 1) << "tried again at once, " << i;
            }
        }
        write(false);
        for (size_t i = 0; i < drives.size(); ++i) {
            if (c.results[i] < 0) {
                EXPECT_EQ(drives[i]->settled.size(), tried[i] + 1) << "no loss waits: its pause holds, " << i;
            }
        }

        gate.open();
        for (const auto& d : drives) d->result = 0;
        for (size_t i = 0; i < drives.size(); ++i) {
            if (c.results[i] == 1) wait_answered(*drives[i], 2);
        }
        write(true);
        EXPECT_TRUE(unrecorded().empty());
        EXPECT_EQ(config->stored().config_epoch(), epoch) << "no new epoch for it";
        bool held = false;
        for (const auto& d : drives) {
            qorin_meta_config_hdr hdr;
            qrapi::QorinConfig copy;
            held |= !d->copies.empty() && parse_copy(d->copies.back(), hdr, copy) && hdr.epoch == epoch &&
                    (copy.pd_map_v3().at(1).flags() & qrapi::PDF_DEGRADED);
        }
        EXPECT_TRUE(held) << "a drive's copy holds the loss";
        EXPECT_TRUE(config->unrecorded_losses(GROUP_UUID, {}, drives) == std::vector<std::string>{"drive-0"})
            << "a member the file holds in sync is lost before the file holds it";
    }
}

// The loss's epoch is in the file: after a restart the loss is as recorded as before, against the
// copies the drives' checks find (one of an epoch above the file's holds nothing of its history). A
// file that carries no epoch for a loss (as older releases wrote it) is compared with the newest
// copy found: a member that copy holds in sync and the file does not is lost since the file's
// epoch. A drive that left the group keeps its loss until a copy holds it, and is then forgotten.
TEST_F(ConfigTest, ALossIsAsRecordedAfterARestartAsBefore) {
    const std::string lost = "member-x";
    auto config = reload();
    ASSERT_TRUE(config);
    Drives drives{drive(0)};
    store_pair(*config, lost);
    ASSERT_EQ(config->write(&drives, false), 0);
    qrapi::QorinConfig in_sync_copy;
    {
        qorin_meta_config_hdr hdr;
        ASSERT_TRUE(parse_copy(drives[0]->copies.back(), hdr, in_sync_copy));
    }
    drives[0]->result = -ENOMEM;
    mark_record(*config, lost, qrapi::PDF_DEGRADED);
    ASSERT_EQ(config->write(&drives, false), 0);
    const uint64_t epoch = config->stored().config_epoch();
    const uint64_t life = drives[0]->life;
    const std::string with_loss = file();
    const std::set<std::string> survivor{"drive-0"};
    const std::vector<std::string> unrecorded{lost};

    struct Found {
        const char* name;
        uint64_t copy_epoch;  // of the copy the check reads, holding `lost` in sync below the file's epoch
        bool carries_epoch;   // the file holds the loss's epoch
        bool recorded;
    };
    const Found cases[] = {
        {"an older copy", epoch - 1, true, false},
        {"a copy of the loss's epoch", epoch, true, true},
        {"a copy of another history", epoch + 1, true, false},
        {"an older copy, the file of an older release", epoch - 1, false, false},
    };
    for (const Found& f : cases) {
        SCOPED_TRACE(f.name);
        if (!f.carries_epoch) {
            auto older = config->stored();
            older.mutable_dg_map()->at(0).clear_member_loss_epochs();
            put_file(file_form(older));
        }
        config = reload();
        ASSERT_TRUE(config);
        qrapi::QorinConfig copy = f.copy_epoch < epoch ? in_sync_copy : config->stored();
        copy.set_config_epoch(f.copy_epoch);
        config->copy_found("drive-0", life, f.copy_epoch, copy);
        EXPECT_EQ(config->note_losses_the_newest_copy_misses(), !f.carries_epoch);
        EXPECT_EQ(config->stored().dg_map().at(0).member_loss_epochs().at(lost), epoch);
        EXPECT_EQ(config->unrecorded_losses(GROUP_UUID, survivor, drives).empty(), f.recorded);
    }

    // The drive leaves the group for a spare that rebuilds; its loss stays until a copy holds it, and
    // its entry until the member in sync holds it on its own copy: a drive outside the group holding
    // it is not enough, as that drive may go.
    put_file(with_loss);
    config = reload();
    auto& c = *config->mutable_stored();
    (*c.mutable_dg_map()->at(0).mutable_physical_drives_map())[1] = "spare";
    auto& spare = (*c.mutable_pd_map_v3())[2];
    spare.set_pd_id(2);
    spare.set_guid("spare");
    spare.set_flags(qrapi::PDF_USED | qrapi::PDF_DEGRADED);
    config->changed = true;
    drives[0]->result = -ENOMEM;
    ASSERT_EQ(config->write(&drives, false), 0);
    EXPECT_EQ(config->unrecorded_losses(GROUP_UUID, survivor, drives), unrecorded);
    Drives with_outsider{drives[0], drive(5)};
    for (int i = 0; i < 2; ++i) {
        config->changed = true;
        ASSERT_EQ(config->write(&with_outsider, false), 0);
    }
    EXPECT_TRUE(config->unrecorded_losses(GROUP_UUID, survivor, with_outsider).empty()) << "the outsider holds it";
    EXPECT_TRUE(config->stored().dg_map().at(0).member_loss_epochs().contains(lost)) << "kept while only it does";
    EXPECT_EQ(config->unrecorded_losses(GROUP_UUID, survivor, drives), unrecorded) << "and lost with it";
    drives[0]->result = 0;
    ASSERT_EQ(config->write(&drives, false, {}, true), 0);
    EXPECT_TRUE(config->unrecorded_losses(GROUP_UUID, survivor, drives).empty());
    EXPECT_TRUE(config->stored().dg_map().at(0).member_loss_epochs().contains(lost));
    config->changed = true;
    ASSERT_EQ(config->write(&drives, false), 0);
    EXPECT_FALSE(config->stored().dg_map().at(0).member_loss_epochs().contains(lost)) << "forgotten once recorded";
}

// The file's failure is the result and the daemon is told to stop, with the failure's error for its
// exit status; no drive gets a copy the file could not take, so no copy runs ahead of the file's
// epoch. The commits that follow until the daemon is down fail the same way: the reason (file and
// error) is logged once, the stop named with it, and only a distinct failure adds a line.
TEST_F(ConfigTest, AFileThatCannotBeWrittenStopsTheDaemonAndIsTheResult) {
    auto config = reload();
    ASSERT_TRUE(config);
    std::filesystem::remove_all(root.path() + "/etc");
    std::ofstream(root.path() + "/etc") << "not a directory";
    auto d = drive(0);
    Drives drives{d};
    config->set_need_transform();
    LogCapture logs;
    EXPECT_EQ(config->write(&drives, false), -ENOTDIR);
    EXPECT_EQ(config->write(&drives, false), -ENOTDIR);
    EXPECT_EQ(stops, 2);
    EXPECT_EQ(qorin_stop_service_error(), -ENOTDIR);
    EXPECT_TRUE(d->copies.empty()) << "the file goes first";
    const std::string not_a_dir = "Failed to write config to file " + path() + ": " + std::strerror(ENOTDIR);
    EXPECT_EQ(QorinConfig::last_file_write_failure(), not_a_dir);
    EXPECT_TRUE(config->changed) << "the configuration in memory stays, to be written again";

    // The folder is back, and the file's place taken by a folder: another failure.
    std::filesystem::remove(root.path() + "/etc");
    std::filesystem::create_directories(path() + "/held");
    EXPECT_EQ(config->write(&drives, false), -EISDIR);
    EXPECT_EQ(config->write(&drives, false), -EISDIR);
    EXPECT_EQ(qorin_stop_service_error(), -ENOTDIR) << "the first failure stays the exit status";
    const std::string is_a_dir = "Failed to write config to file " + path() + ": " + std::strerror(EISDIR);
    std::vector<CapturedLine> errors;
    for (const auto& line : logs.lines())
        if (line.level >= spdlog::level::err) errors.push_back(line);
    EXPECT_EQ(errors, (std::vector<CapturedLine>{{spdlog::level::err, "Failed to write config to file " + path()},
                                                 {spdlog::level::critical, "The server stops: " + not_a_dir},
                                                 {spdlog::level::err, is_a_dir}}));

    // Written again, a later failure is the first again.
    std::filesystem::remove_all(path());
    EXPECT_EQ(config->write(&drives, false), 0);
    std::filesystem::remove(path());
    std::filesystem::create_directories(path() + "/held");
    logs.clear();
    EXPECT_EQ(config->write(&drives, true), -EISDIR);
    EXPECT_TRUE(logs.contains("The server stops: " + is_a_dir));
}

// A copy that would run into the allocation headers goes to no drive; the file is still written.
TEST_F(ConfigTest, ACopyLargerThanItsAreaGoesToNoDrive) {
    auto config = reload();
    ASSERT_TRUE(config);
    (*config->mutable_stored()->mutable_pd_map_v3())[0].set_model(std::string(QORIN_META_CONFIG_PAYLOAD_SPACE, 'm'));
    config->changed = true;
    auto d = drive(0);
    Drives drives{d};
    LogCapture logs;
    EXPECT_EQ(config->write(&drives, false), -27);
    EXPECT_TRUE(d->copies.empty());
    qrapi::QorinConfig on_disk;
    ASSERT_TRUE(file_message(on_disk));
    EXPECT_EQ(on_disk.pd_map_v3().at(0).model().size(), QORIN_META_CONFIG_PAYLOAD_SPACE);
    EXPECT_EQ(logs.lines().back().level, L::err);
}

TEST_F(ConfigTest, FlagOperations) {
    auto config = reload();
    ASSERT_TRUE(config);
    EXPECT_EQ(config->increase_config_epoch(), 2u);
    EXPECT_TRUE(config->changed);
    config->changed = false;
    config->set_need_transform();
    EXPECT_TRUE(config->need_transform());
    EXPECT_TRUE(config->changed);
    config->changed = false;
    config->unset_need_transform();
    EXPECT_FALSE(config->need_transform());
    EXPECT_TRUE(config->changed);
}

TEST_F(ConfigTest, SystemUuidAndItsText) {
    auto c = current_message(1);
    c.set_uuid_low(0x0807060504030201);
    c.set_uuid_high(0x100f0e0d0c0b0a09);
    put_file(file_form(c));
    auto config = reload();
    ASSERT_TRUE(config);
    EXPECT_EQ(config->uuid(), std::make_pair(uint64_t{0x100f0e0d0c0b0a09}, uint64_t{0x0807060504030201}));
    EXPECT_EQ(config->uuid_str(), "01020304-0506-0708-090a-0b0c0d0e0f10");
}

}  // namespace
}  // namespace config_test
