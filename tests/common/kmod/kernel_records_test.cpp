// The kernel-module interface as the module sees it: request codes, record rules and text fields,
// and the kernel side's words of the SPDK page.
#include "common/kmod/qorin_kmod_ioctl.h"
#include "common/kmod/qorin_spdk_page.h"

#include <gtest/gtest.h>
#include <linux/ioctl.h>

#include <cstring>
#include <memory>

namespace {

struct CodeRow {
    uint32_t code;     // our constant
    uint32_t literal;  // as the request table lists it
    uint32_t dir;      // _IOC_READ / _IOC_WRITE of the system's encoding
    uint32_t nr;
    uint32_t size;
};

TEST(KmodRequestCodes, MatchTheSystemIocEncodingAndTheTable) {
    const uint32_t R = _IOC_READ, W = _IOC_WRITE, RW = _IOC_READ | _IOC_WRITE;
    const CodeRow rows[] = {
        {QORIN_IOC_GET_DMA_POOL, 0x94c8cd01, R, 0x01, 5320},
        {QORIN_IOC_GET_ADGQ_NR, 0x8008cd02, R, 0x02, 8},
        {QORIN_IOC_DMA_GET_PREALLOC, 0x8008cd03, R, 0x03, 8},
        {QORIN_IOC_DMA_SET_BAR1, 0x4008cd04, W, 0x04, 8},
        {QORIN_IOC_DMA_RESET_BAR1, 0x4008cd05, W, 0x05, 8},
        {QORIN_IOC_QUERY_PCI_NVME, 0xc188cd0c, RW, 0x0c, 392},
        {QORIN_IOC_NVME_CMD_PASSTHRU, 0xc050cd0d, RW, 0x0d, 80},
        {QORIN_IOC_WRITEZEROS_PCI_NVME, 0x4020cd0e, W, 0x0e, 32},
        {QORIN_IOC_RESET_PCI_NVME, 0x4008cd0f, W, 0x0f, 8},
        {QORIN_IOC_DEALLOC_PCI_NVME, 0x4018cd12, W, 0x12, 24},
        {QORIN_IOC_INTERNAL_IO_PCI_NVME, 0xc020cd13, RW, 0x13, 32},
        {QORIN_IOC_CREATE_DG, 0x41f8cd15, W, 0x15, 504},
        {QORIN_IOC_DESTROY_DG, 0x4008cd16, W, 0x16, 8},
        {QORIN_IOC_RESET_DG, 0x400ccd17, W, 0x17, 12},
        {QORIN_IOC_RESUME_DG, 0x4008cd18, W, 0x18, 8},
        {QORIN_IOC_PAUSE_DG, 0x4008cd19, W, 0x19, 8},
        {QORIN_IOC_REQUEUE_DG, 0x4008cd1a, W, 0x1a, 8},
        {QORIN_IOC_OFFLINE_DG, 0x4008cd1b, W, 0x1b, 8},
        {QORIN_IOC_CREATE_VD, 0xc070cd1f, RW, 0x1f, 112},
        {QORIN_IOC_DESTROY_VD, 0x4008cd20, W, 0x20, 8},
        {QORIN_IOC_CHECK_VD, 0x4008cd21, W, 0x21, 8},
        {QORIN_IOC_ADD_DISK, 0x4070cd22, W, 0x22, 112},
        {QORIN_IOC_VD_UPDATE, 0x4018cd23, W, 0x23, 24},
        {QORIN_IOC_CTRL_STRIPECACHE, 0xc040cd27, RW, 0x27, 64},
        {QORIN_IOC_CREATE_BLK_DEV, 0xc10ccd29, RW, 0x29, 268},
        {QORIN_IOC_DESTROY_BLK_DEV, 0x4008cd2a, W, 0x2a, 8},
        {QORIN_IOC_RESET_BLK_DEV, 0x4008cd2b, W, 0x2b, 8},
        {QORIN_IOC_SETUP_DBL_FWD, 0x4010cd2c, W, 0x2c, 16},
        {QORIN_IOC_CLEAR_DBL_FWD, 0x4008cd2d, W, 0x2d, 8},
        {QORIN_IOC_NVME_SET_PD_INFO, 0x40f0cd2f, W, 0x2f, 240},
        {QORIN_IOC_NVME_UNSET_PD_INFO, 0x40f0cd30, W, 0x30, 240},
        {QORIN_IOC_PAUSE_DBL_FWD, 0x4008cd31, W, 0x31, 8},
        {QORIN_IOC_RESUME_DBL_FWD, 0x4008cd32, W, 0x32, 8},
        {QORIN_IOC_GPU_PIN_BAR1, 0xc018cd33, RW, 0x33, 24},
        {QORIN_IOC_GPU_UNPIN_BAR1, 0x4018cd34, W, 0x34, 24},
        {QORIN_IOC_SET_BAR1_RANGE, 0x4018cd35, W, 0x35, 24},
        {QORIN_IOC_CLEAR_BAR1_RANGE, 0x4018cd36, W, 0x36, 24},
        {QORIN_IOC_GPU_SETUP_NUMA, 0xc00ccd37, RW, 0x37, 12},
        {QORIN_IOC_CHECK_KMOD_VER, 0x8040cd3d, R, 0x3d, 64},
        {QORIN_IOC_GET_CPU_SOCKET_IDX_BY_NUMA, 0x8004cd3e, R, 0x3e, 4},
        {QORIN_IOC_GET_BAR1_PREALLOC, 0x8008cd4a, R, 0x4a, 8},
        {QORIN_IOC_DROP_CACHE_BLK_DEV, 0x4008cd51, W, 0x51, 8},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << "nr 0x" << std::hex << r.nr);
        EXPECT_EQ(r.code, r.literal);
        EXPECT_EQ(r.code, static_cast<uint32_t>(_IOC(r.dir, 0xCD, r.nr, r.size)));
        EXPECT_EQ(qorin_ioc_nr(r.code), r.nr);
        EXPECT_EQ(qorin_ioc_type(r.code), 0xCDu);
    }
}

TEST(KernelRecords, DriveGroupStateCode) {
    using qrapi::DriveGroupState;
    struct Row {
        DriveGroupState state, members;
        int32_t code;
    } rows[] = {
        {qrapi::DGS_OPTIMAL, qrapi::DGS_OPTIMAL, 1},   {qrapi::DGS_OFFLINE, qrapi::DGS_OPTIMAL, 3},
        {qrapi::DGS_FAILED, qrapi::DGS_DEGRADED, 3},   {qrapi::DGS_INIT, qrapi::DGS_OPTIMAL, 4},
        {qrapi::DGS_INIT, qrapi::DGS_DEGRADED, 5},     {qrapi::DGS_RESYNC, qrapi::DGS_OPTIMAL, 4},
        {qrapi::DGS_RESYNC, qrapi::DGS_FAILED, 5},     {qrapi::DGS_DEGRADED, qrapi::DGS_OPTIMAL, 2},
        {qrapi::DGS_UNKNOWN, qrapi::DGS_OPTIMAL, 2},   {qrapi::DGS_PARTIALLY_DEGRADED, qrapi::DGS_OPTIMAL, 2},
        {qrapi::DGS_RECOVERY, qrapi::DGS_OPTIMAL, 2},  {qrapi::DGS_RESCUE, qrapi::DGS_OPTIMAL, 2},
    };
    for (const auto& r : rows)
        EXPECT_EQ(qorin_dg_state_code(r.state, r.members), r.code) << qrapi::DriveGroupState_Name(r.state);
}

TEST(KernelRecords, ParityAndDataDrives) {
    struct Row {
        qrapi::DriveGroupMode mode;
        int members;
        uint8_t parity;
        int32_t data;
    } rows[] = {
        {qrapi::DGM_RAID5, 3, 1, 1}, {qrapi::DGM_RAID6, 5, 2, 2}, {qrapi::DGM_RAID1, 2, 0, 0},
        {qrapi::DGM_RAID0, 4, 0, 0}, {qrapi::DGM_RAID10, 4, 0, 0}, {qrapi::DGM_RAID5, 8, 1, 6},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(qorin_dg_parity_nr(r.mode), r.parity);
        EXPECT_EQ(qorin_dg_data_drives(r.mode, r.members), r.data);
    }
    EXPECT_EQ(qorin_dg_member_entry(3, qrapi::PDS_ONLINE), 0x00030001u);
    EXPECT_EQ(qorin_dg_member_entry(-1, qrapi::PDS_MISSING), 0xffff0006u);
    EXPECT_EQ(qorin_vd_dev_id(2, 7), 0x00020007u);
    // The drives a core may send member commands to: online or rebuilding, with an instance.
    const uint32_t members[] = {qorin_dg_member_entry(3, qrapi::PDS_ONLINE), qorin_dg_member_entry(-1, qrapi::PDS_MISSING),
                                qorin_dg_member_entry(5, qrapi::PDS_REBUILD), qorin_dg_member_entry(7, qrapi::PDS_FAILED),
                                qorin_dg_member_entry(31, qrapi::PDS_ONLINE), qorin_dg_member_entry(32, qrapi::PDS_ONLINE)};
    EXPECT_EQ(qorin_dg_member_insts(members, 6), (1u << 3) | (1u << 5) | (1u << 31));
    EXPECT_EQ(qorin_dg_member_insts(members, 1), 1u << 3);
}

TEST(KernelRecords, TextFieldsArePaddedAndMustFit) {
    qorin_dg_nvme_dev dev{};
    EXPECT_EQ(qorin_record_set_text(dev.model, sizeof(dev.model), "Qorin VD", true), 0);
    EXPECT_EQ(std::string(dev.model, sizeof(dev.model)), "Qorin VD" + std::string(32, ' '));
    EXPECT_EQ(qorin_record_set_text(dev.serial, sizeof(dev.serial), std::string(20, 'S'), true), 0);
    EXPECT_EQ(qorin_record_set_text(dev.fw_rev, sizeof(dev.fw_rev), "123456789", true), -22);
    EXPECT_EQ(std::string(dev.fw_rev, 8), std::string(8, '\0')) << "a refused text leaves the field alone";

    std::string nqn(222, 'n');
    EXPECT_EQ(qorin_record_set_text(dev.nqn, sizeof(dev.nqn), nqn, false), 0);
    EXPECT_EQ(dev.nqn[222], '\0');
    EXPECT_EQ(qorin_record_set_text(dev.nqn, sizeof(dev.nqn), nqn + "n", false), -22);
    EXPECT_EQ(qorin_record_set_text(dev.nqn, sizeof(dev.nqn), "nqn.x", false), 0);
    EXPECT_EQ(dev.nqn[5], '\0');
    EXPECT_EQ(dev.nqn[221], '\0') << "the NQN is padded with zero bytes";

    std::string_view text;
    EXPECT_EQ(qorin_record_get_text(dev.nqn, sizeof(dev.nqn), &text), 0);
    EXPECT_EQ(text, "nqn.x");
    std::memset(dev.nqn, 'x', sizeof(dev.nqn));
    EXPECT_EQ(qorin_record_get_text(dev.nqn, sizeof(dev.nqn), &text), -22);
}

// A daemon's start clears the page but the kernel side's words: the openers, and the epochs by which
// an application learns that a drive or a core stopped, which must never go back; and the groups'
// member instances, for which a module may still wait, and their shares of the DMA area.
TEST(SpdkPage, TheDaemonsResetKeepsTheKernelSidesWords) {
    auto mem = std::make_unique<uint8_t[]>(QORIN_SPDK_IPC_LEN);
    std::memset(mem.get(), 0x5a, QORIN_SPDK_IPC_LEN);
    auto* page = reinterpret_cast<spdk_ipc_page*>(mem.get());
    page->spdk_openers[3] = 77;
    page->pd_queue_epoch[5] = 9;
    page->core_epoch[1] = 3;
    qorin_spdk_set_dg_member_insts(page, 2, 0x30);
    qorin_spdk_set_dma_share(page, 4, 0x21);
    qorin_spdk_page_reset(page, 1234);
    EXPECT_EQ(qorin_spdk_server_pid(page), 1234);
    EXPECT_EQ(qorin_spdk_app_pid(page), -1);
    EXPECT_EQ(page->to_server[0].ver, 0u);
    EXPECT_EQ(page->holders[7].pid, 0u);
    EXPECT_EQ(mem[QORIN_SPDK_IPC_LEN - 1], 0);
    EXPECT_EQ(page->spdk_openers[3], 77);
    EXPECT_EQ(page->pd_queue_epoch[5], 9u);
    EXPECT_EQ(page->core_epoch[1], 3u);
    EXPECT_EQ(qorin_spdk_dg_member_insts(page, 2), 0x30u) << "a module may still wait for those drives";
    EXPECT_EQ(qorin_spdk_dma_share(page, 4), 0x21) << "an application of the last daemon may still use those pages";
}

// A takeover's share of the SPDK DMA area: the group's own part, and the parts of groups that
// cannot be taken over unless another group holds them; never a part another group holds.
TEST(SpdkPage, ATakeoverIsGrantedWhatNoOtherGroupHoldsOrMayBeGranted) {
    auto mem = std::make_unique<uint8_t[]>(QORIN_SPDK_IPC_LEN);
    auto* page = reinterpret_cast<spdk_ipc_page*>(mem.get());
    qorin_spdk_page_reset(page, 1234);
    struct Step {
        uint32_t dg;
        uint32_t reserved;  // groups in SPDK mode
        uint8_t grant;
        bool take;  // the grant becomes the group's share
    };
    const Step steps[] = {
        {0, 0x01, 0xFF, false},  // the only group in SPDK mode: the whole area
        {0, 0x03, 0xFD, true},   // group 1 may come: its part stays
        {1, 0x03, 0x02, true},
        {2, 0x07, 0x00, false},  // put in SPDK mode while group 0 holds its part
        {5, 0x23, 0x00, false},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.dg);
        EXPECT_EQ(qorin_spdk_dma_grant(page, s.dg, s.reserved), s.grant);
        if (s.take) qorin_spdk_set_dma_share(page, s.dg, s.grant);
    }
    qorin_spdk_set_dma_share(page, 0, 0);  // handed back
    EXPECT_EQ(qorin_spdk_dma_grant(page, 2, 0x07), 0xFC) << "all but group 1's part";
    EXPECT_EQ(qorin_spdk_dma_grant(page, 8, 0), 0x00);
    EXPECT_EQ(qorin_spdk_dma_grant(nullptr, 0, 0), 0x00);
}

}  // namespace
