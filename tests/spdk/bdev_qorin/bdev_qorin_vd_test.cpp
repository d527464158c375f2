// The drive-group module's VD bdevs: names, properties and UUIDs, the JSON dump, a refused
// registration, destruct, and a registration while SPDK still holds the VD's previous bdev.
#include "sim/spdk/app/ram_bdev.h"
#include "tests/spdk/bdev_qorin/bdev_qorin_io_fixture.h"

namespace {

using L = ModuleLogLine;

// Renders the UUID that qorin_vd_uuid() makes of a serial as lower-case text. SPDK_UUID_STRING_LEN
// includes the terminating NUL, so the buffer converts straight to a string.
std::string uuid_text(uint64_t serial)
{
    spdk_uuid uuid;
    qorin_vd_uuid(serial, &uuid);
    char text[SPDK_UUID_STRING_LEN];
    EXPECT_EQ(spdk_uuid_fmt_lower(text, sizeof text, &uuid), 0);
    return text;
}

TEST(VdBdevValues, UuidFromSerial)
{
    EXPECT_EQ(uuid_text(0), "00abcdef-0000-0000-65a1-d30000000000");
    EXPECT_EQ(uuid_text(1), "00abcdef-0000-0000-65a1-d30000000001");
    EXPECT_EQ(uuid_text(uint64_t{1} << 56), "00abcdef-0001-0000-65a1-d30000000000");
    // The serial is spread over three groups around fixed digits: its top byte 01 ends the second
    // group (0001), the next two bytes form the third (2345), and the low five follow d3 in the
    // last (6789abcdef).
    EXPECT_EQ(uuid_text(0x0123456789abcdefull), "00abcdef-0001-2345-65a1-d36789abcdef");
}

// Runs the module's dump callback against a real SPDK JSON writer and returns the text with blanks
// and newlines removed, so that the comparison does not depend on layout.
std::string dump(const qorin_disk& vd)
{
    std::string out;
    // The writer takes a plain function pointer, so the lambda captures nothing and reaches the
    // string through `ctx`. It appends because output may arrive in several pieces; 0 reports
    // success.
    auto write = [](void* ctx, const void* data, size_t size) {
        static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), size);
        return 0;
    };
    spdk_json_write_ctx* w = spdk_json_write_begin(write, &out, 0);
    // The callback writes a named member, "qorin_vd", which is valid JSON only inside an object
    // that the caller has opened.
    spdk_json_write_object_begin(w);
    EXPECT_EQ(bdev_qorin_dump_info_json(const_cast<qorin_disk*>(&vd), w), 0);
    spdk_json_write_object_end(w);
    // Ending the writer flushes what it still buffers and frees it, so `out` is complete only
    // after this call.
    EXPECT_EQ(spdk_json_write_end(w), 0);
    std::erase_if(out, [](char c) { return c == ' ' || c == '\n'; });
    return out;
}

TEST(VdBdevValues, JsonDump)
{
    struct Case {
        int32_t raid_mode;
        uint32_t flags;
        const char* json;
    } cases[] = {
        {4, 0x12,
         R"({"qorin_vd":{"vdid":7,"qorin_dg":{"dgid":5,"raid_mode":"RAID5",)"
         R"("ctlr_id":1,"ctlr_socket_idx":3,"flags":"0x12"}}})"},
        {9, 0,
         R"({"qorin_vd":{"vdid":7,"qorin_dg":{"dgid":5,"raid_mode":"UNKNOWN",)"
         R"("ctlr_id":1,"ctlr_socket_idx":3,"flags":"0x0"}}})"},
    };
    auto dg = std::make_unique<qorin_dg_cfg>();
    dg->dg_id = 5;
    dg->ctlr_id = 1;
    dg->ctlr_socket_idx = 3;
    for (const Case& c : cases) {
        dg->raid_mode = c.raid_mode;
        dg->flags = c.flags;
        qorin_disk& vd = dg->vds[7];
        vd.vd_id = 7;
        // The dump takes dgid, raid_mode, the controller fields and the flags from the group, so
        // the VD needs its back pointer.
        vd.dg = dg.get();
        EXPECT_EQ(dump(vd), c.json);
    }
    // The mode is an index, not a RAID level: 3 is RAID10 and 4 is RAID5. Mode 0 has a name of its
    // own, RAID_UNKNOWN, while values outside the table, such as 6 and -1, give UNKNOWN.
    const char* names[] = {"RAID_UNKNOWN", "RAID0", "RAID1", "RAID10", "RAID5", "RAID6", "UNKNOWN", "UNKNOWN"};
    const int32_t modes[] = {0, 1, 2, 3, 4, 5, 6, -1};
    for (int i = 0; i < 8; ++i)
        EXPECT_STREQ(qorin_raid_mode_name(modes[i]), names[i]);
}

TEST(VdBdevValues, PlainMembersOfTheFunctionTable)
{
    // In SPDK's enum 1 to 4 are read, write, unmap and flush; reset and all later types must be
    // refused. The null context shows that the answer does not depend on the disk.
    for (int type = 0; type < SPDK_BDEV_NUM_IO_TYPES; ++type)
        EXPECT_EQ(bdev_qorin_io_type_supported(nullptr, static_cast<spdk_bdev_io_type>(type)), type >= 1 && type <= 4)
            << type;
    auto vd = std::make_unique<qorin_disk>();
    // The context is handed out only for a bdev whose `module` is qorin_if; a zeroed record has
    // none yet.
    EXPECT_EQ(bdev_qorin_get_module_ctx(vd.get()), nullptr);
    vd->bdev.module = &qorin_if;
    EXPECT_EQ(bdev_qorin_get_module_ctx(vd.get()), vd.get());
    EXPECT_EQ(bdev_qorin_get_module_ctx(nullptr), nullptr);
    EXPECT_STREQ(qorin_if.name, "qorin");
    // SPDK reserves this many bytes in each bdev_io for the module, which must hold a whole
    // qorin_io.
    EXPECT_EQ(qorin_if.get_ctx_size(), static_cast<int>(sizeof(qorin_io)));
}

class VdBdevTest : public DataPathTest {};

TEST_F(VdBdevTest, RegisteredVdsAreBdevsNamedAfterTheirDgAndId)
{
    std::vector<uint64_t> dg7(QORIN_DG_MAX_VDS, 0);
    dg7[1022] = 1 << 20;
    describe_dg(3, 1, 0, {256});
    // The serial goes into the record before the takeover, as the UUID logged at registration is
    // derived from it.
    describe_dg(7, 2, SPDK_DG_FLAG_PARITY, dg7).vd_serial[1022] = 0x0102030405060708ull;
    ASSERT_EQ(take_over(3), 0);
    ASSERT_EQ(take_over(7), 0);

    struct Case {
        uint32_t dg, vd;
        const char* name;
        uint64_t blocks;
    } cases[] = {{3, 0, "qdg3n1", 256}, {7, 1022, "qdg7n1023", 1 << 20}};
    for (const Case& c : cases) {
        // Bdev names count VDs from one: VD 0 of DG 3 is qdg3n1, VD 1022 of DG 7 is qdg7n1023.
        qorin_disk& vd = g_dg_cfgs[c.dg].vds[c.vd];
        EXPECT_TRUE(vd.registered);
        const spdk_bdev& b = vd.bdev;
        EXPECT_STREQ(b.name, c.name);
        EXPECT_STREQ(b.product_name, "QORIN Virtual Drive");
        EXPECT_EQ(b.blocklen, 4096u);
        EXPECT_EQ(b.phys_blocklen, 4096u);
        EXPECT_EQ(b.blockcnt, c.blocks);
        EXPECT_EQ(b.write_unit_size, 1u);
        // SPDK holds this as a power of two: 2^12 is 4096 bytes, one block.
        EXPECT_EQ(b.required_alignment, 12);
        // 2 MiB, the same length as the I/O boundary below: 512 blocks of 4096 bytes.
        EXPECT_EQ(b.max_segment_size, 2u << 20);
        // No I/O handed to the module exceeds what one command carries.
        EXPECT_EQ(b.optimal_io_boundary, 512u);
        EXPECT_TRUE(b.split_on_optimal_io_boundary);
        EXPECT_EQ(b.module, &qorin_if);
        EXPECT_EQ(b.fn_table, &qorin_disk_fn_table);
        EXPECT_EQ(b.ctxt, &vd);
        VdUser& u = open(c.name, init);
        EXPECT_NE(u.desc, nullptr);
    }
    EXPECT_TRUE(ModuleLog::get().contains(
        SPDK_LOG_NOTICE, "[DG3] VD0 is registered as bdev qdg3n1 (00abcdef-0000-0000-65a1-d30000031000)\n"));
    EXPECT_TRUE(ModuleLog::get().contains(
        SPDK_LOG_NOTICE, "[DG7] VD1022 is registered as bdev qdg7n1023 (00abcdef-0001-0203-65a1-d30405060708)\n"));
    // Slots without a size get no bdev.
    EXPECT_FALSE(g_dg_cfgs[7].vds[0].registered);
    EXPECT_EQ(sim_spdk_counts().bdevs, 2);
}

TEST_F(VdBdevTest, RefusedRegistrationLeavesNothingBehind)
{
    int rc = -1;
    // A RAM bdev takes the name that VD 0 of DG 0 would get, so SPDK refuses the VD's registration
    // with -17 (EEXIST).
    SimRamBdevOptions ram;
    ram.name = "qdg0n1";
    ram.num_blocks = 64;
    ram.block_size = 4096;
    on(init, [&] { rc = sim_ram_bdev_create(ram); });
    ASSERT_EQ(rc, 0);
    settle();
    describe_dg(0, 1, 0, {64});
    // Taken once the RAM bdev exists, so its bdev and io_device are already in the baseline.
    const SimSpdkCounts before = sim_spdk_counts();
    // A refused VD does not fail the takeover of its group.
    ASSERT_EQ(take_over(0), 0);
    qorin_disk& vd = g_dg_cfgs[0].vds[0];
    EXPECT_FALSE(vd.registered);
    EXPECT_EQ(vd.bdev.name, nullptr);
    EXPECT_TRUE(ModuleLog::get().contains(SPDK_LOG_ERROR, "[DG0] VD0: spdk_bdev_register failed: rc=-17\n"));
    settle();
    // Only the DG's io_device is new: the VD's went with the refusal.
    EXPECT_EQ(sim_spdk_counts().io_devices, before.io_devices + 1);
    EXPECT_EQ(sim_spdk_counts().bdevs, before.bdevs);

    // With the name free again, the same record registers without a reload, so the refusal must
    // have kept its description.
    on(init, [&] { rc = sim_ram_bdev_delete("qdg0n1", nullptr, nullptr); });
    ASSERT_EQ(rc, 0);
    settle();
    on(init, [&] { rc = register_vd(&vd); });
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(vd.registered);
    EXPECT_STREQ(vd.bdev.name, "qdg0n1");
}

TEST_F(VdBdevTest, DestructEmptiesTheRecord)
{
    describe_dg(0, 1, 0, {64, 128});
    ASSERT_EQ(take_over(0), 0);
    qorin_disk& vd = g_dg_cfgs[0].vds[1];
    int rc = -1;
    on(init, [&] { rc = unregister_vd(&vd); });
    EXPECT_EQ(rc, 0);
    // The flag drops as soon as the unregistration is accepted; the record itself is checked only
    // after settling, when the destruct has run.
    EXPECT_FALSE(vd.registered);
    EXPECT_TRUE(ModuleLog::get().contains(SPDK_LOG_NOTICE, "[DG0] unregister VD1 (qdg0n2)\n"));
    settle();
    const qorin_disk empty{};
    // Compares the whole record, so a leftover name, size or group pointer would show.
    EXPECT_EQ(std::memcmp(&vd, &empty, sizeof vd), 0);
    EXPECT_EQ(sim_spdk_counts().bdevs, 1);

    // A bdev that SPDK does not know: no destruct follows, so the VD stays free to register.
    auto stray = std::make_unique<qorin_disk>();
    // Marked registered but never given to SPDK, so the unregistration fails with -19 (ENODEV).
    stray->dg = &g_dg_cfgs[0];
    stray->vd_id = 9;
    stray->registered = true;
    stray->bdev.name = const_cast<char*>("qdg0n10");
    ModuleLog::get().clear();
    on(init, [&] { rc = unregister_vd(stray.get()); });
    EXPECT_EQ(rc, -19);
    EXPECT_FALSE(stray->registered);
    EXPECT_FALSE(stray->unregistering);
    EXPECT_TRUE(ModuleLog::get().contains(SPDK_LOG_ERROR, "unregister_vd failed: -19"));
}

TEST_F(VdBdevTest, NoRegistrationWhileSpdkHoldsThePreviousBdev)
{
    describe_dg(0, 1, 0, {64});
    ASSERT_EQ(take_over(0), 0);
    qorin_disk& vd = g_dg_cfgs[0].vds[0];
    // While this descriptor is open, SPDK accepts the unregistration but puts off the destruct.
    VdUser& u = open("qdg0n1", init);
    int rc = -1;
    on(init, [&] { rc = unregister_vd(&vd); });
    EXPECT_EQ(rc, 0);
    settle();
    // The open descriptor keeps the bdev: registering the VD again would overwrite it.
    ASSERT_EQ(reload_dg_info(0, QORIN_RELOAD_SERVED), 0);
    ModuleLog::get().clear();
    on(init, [&] { rc = register_vd(&vd); });
    // -16 is EBUSY. The refusal must come before any field of the bdev is written, hence the
    // checks of name and block count below.
    EXPECT_EQ(rc, -16);
    EXPECT_EQ(errors(),
              (std::vector<L>{{SPDK_LOG_ERROR, "[DG0] VD0: its previous bdev qdg0n1 is still being removed\n"}}));
    EXPECT_STREQ(vd.bdev.name, "qdg0n1");
    EXPECT_EQ(vd.bdev.blockcnt, 64u);

    // Closing the last descriptor lets the removal finish; the destruct then empties the record,
    // including what the reload above put there, so another reload has to precede the
    // registration.
    close(u);
    settle();
    EXPECT_EQ(vd.size, 0u) << "destructed";
    // The next RESUME reloads the DG and registers the VD.
    ASSERT_EQ(reload_dg_info(0, QORIN_RELOAD_SERVED), 0);
    on(init, [&] { rc = register_vd(&vd); });
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(vd.registered);
    EXPECT_FALSE(vd.unregistering);
    // A registered VD is not registered twice.
    on(init, [&] { rc = register_vd(&vd); });
    // -17 is EEXIST.
    EXPECT_EQ(rc, -17);
}

}  // namespace
