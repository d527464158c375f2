// Drive-group records in the stored configuration, with the geometry of a new group.
#include "server/config/qorin_config.h"

#include "server/config/drive_group_basics.h"
#include "server/config/metadata_layout.h"
#include "server/config/record_ids.h"
#include "server/config/resource_id_ranges.h"
#include "server/config/resource_serial.h"
#include "server/config/resource_uuid.h"

#include "common/domain/enum_conversions.h"
#include "common/domain/error_status.h"

#include <spdlog/spdlog.h>

#include <algorithm>

namespace {

constexpr uint64_t MIB = 1ull << 20;
constexpr uint64_t BLOCK_SIZE = 4096;
constexpr uint64_t JOURNAL_SIZE = 0x21420000;  // 532.125 MiB below the allocation tables

// The key is the drive's position in the list, so the list's order is stored along with the GUIDs.
// The map is not cleared first: positions present in the list are overwritten, and an entry at a
// position past the list's end stays.
void set_members(qrapi::DriveGroupConfig& dg, const std::vector<std::string>& guids) {
    auto* members = dg.mutable_physical_drives_map();
    for (size_t i = 0; i < guids.size(); ++i) (*members)[static_cast<int32_t>(i)] = guids[i];
}

void set_members(qrapi::DriveGroupConfig& dg, const std::vector<PDConfView>& pds) {
    auto* members = dg.mutable_physical_drives_map();
    for (size_t i = 0; i < pds.size(); ++i) (*members)[static_cast<int32_t>(i)] = pds[i].guid;
}

}  // namespace

// Finds the record, or inserts one that holds nothing but its id. It does not set `changed`, so a
// caller that alters the stored state has to mark that itself. The counter goes up on a plain
// lookup too, because the returned reference is writable.
qrapi::DriveGroupConfig& QorinConfig::dg_conf(int dg_id) {
    // The caller changes the record: what a loss's record is drawn from may change with it.
    ++generation;
    auto* dgs = conf.mutable_dg_map();
    auto found = dgs->find(dg_id);
    if (found != dgs->end()) return found->second;
    qrapi::DriveGroupConfig& dg = (*dgs)[dg_id];
    dg.set_dg_id(dg_id);
    return dg;
}

// Sizes the group from its smallest member, working down from that member's metadata start: two
// allocation tables, then the journal if wanted, then the data area rounded down. The record is
// inserted only after the geometry is known, and the serial and NQN come last because they are
// built from values set before.
const qrapi::DriveGroupConfig& QorinConfig::create_dg_conf(qrapi::DriveGroupMode mode,
                                                           qrapi::DriveGroupInitType init_type, uint32_t strip_shift,
                                                           bool journal, const std::vector<PDConfView>& members,
                                                           int prefer_controller) {
    const int id = first_free_id(conf.dg_map(), 0);
    // Has to come before front(), which is undefined on an empty vector.
    if (members.empty()) qorin_bugcheck("create_dg_conf", __LINE__);

    uint64_t min_sects = members.front().nr_sects;
    // One hard disk or one drive with a volatile write cache is enough to set the first two, so
    // they start false and are OR-ed. Discard-zero must hold for all members, so it starts true
    // and is AND-ed.
    bool hdd = false, vwc = false, discard_zero = true;
    for (const auto& pd : members) {
        min_sects = std::min(min_sects, pd.nr_sects);
        hdd = hdd || pd.is_hdd;
        vwc = vwc || (pd.flags & qrapi::PDF_VWC_SUPPORTED) != 0;
        discard_zero = discard_zero && (pd.flags & qrapi::PDF_DISCARD_ZERO_SUPPORTED) != 0;
    }
    // Two copies of the allocation table lie directly below each member's metadata start: 8 bytes
    // per whole MiB, in whole 4 KiB pages.
    const uint64_t meta_start = qorin_meta_start(min_sects);
    // With a metadata start at 1000 MiB this gives 8000 bytes, which the next line rounds up to
    // two pages, 8192 bytes.
    const uint64_t table_bytes = 8 * (meta_start / MIB);
    const uint64_t table_size = (table_bytes + BLOCK_SIZE - 1) / BLOCK_SIZE * BLOCK_SIZE;
    uint64_t below = meta_start - 2 * table_size;
    // The values are unsigned: without the test, a member smaller than the journal would wrap
    // round to a huge size instead of ending at 0.
    if (journal) below = below >= JOURNAL_SIZE ? below - JOURNAL_SIZE : 0;
    // RAID10 halves the block count further down. With 2 MiB steps each member holds a multiple of
    // 512 blocks, so half of the total is still a whole number of MiB, even for an odd drive
    // count.
    const uint64_t align = mode == qrapi::DGM_RAID10 ? 2 * MIB : MIB;
    const uint64_t usable = below / align * align;
    const uint64_t member_blocks = usable / BLOCK_SIZE;
    const int data_pds = get_data_pd_num(mode, static_cast<int>(members.size()));
    // For 4 data drives with 1000 MiB usable each, member_blocks is 256000 and the product
    // 1024000; RAID10 then halves it to 512000.
    uint64_t block_num = static_cast<uint64_t>(data_pds) * member_blocks;
    if (mode == qrapi::DGM_RAID10) block_num /= 2;

    qrapi::DriveGroupConfig& dg = (*conf.mutable_dg_map())[id];
    ++generation;
    dg.set_dg_id(id);
    dg.set_mode(mode);
    dg.set_init_type(init_type);
    dg.set_strip_shift(strip_shift);
    dg.set_prefer_controller(prefer_controller);
    dg.set_block_num(block_num);
    dg.set_uuid(generate_uuid(RES_DG));
    dg.set_type(qrapi::DGT_QORIN);
    // Virtual-drive ids are handed out from 0, so -1 stands for none.
    dg.set_transforming_vd_id(-1);
    // A single hard disk among the members puts all six background speeds on low.
    const qrapi::RebuildSpeed speed = hdd ? qrapi::RBS_LOW : qrapi::RBS_HIGH;
    dg.set_rebuild_speed(speed);
    dg.set_cc_speed(speed);
    dg.set_init_speed(speed);
    dg.set_resync_speed(speed);
    dg.set_copyback_speed(speed);
    dg.set_transform_speed(speed);
    // Offsets count back from the member's metadata start, hence negative: with 8192-byte tables
    // the first copy is at -16384 and the second at -8192. The cast comes before the negation so
    // that the arithmetic is signed.
    dg.set_alloc_tbl_off1(-2 * static_cast<int64_t>(table_size));
    dg.set_alloc_tbl_off2(-static_cast<int64_t>(table_size));
    dg.set_alloc_tbl_aval1(table_size);
    dg.set_alloc_tbl_aval2(table_size);
    // The journal begins where the data area ends. Rounding `usable` down can leave a gap of less
    // than one alignment step between the journal's end and the first table.
    dg.set_journal_offset(journal ? usable : 0);
    dg.set_journal_size(journal ? JOURNAL_SIZE : 0);
    dg.set_journal_mode(journal ? qrapi::DGJ_DEGRADE_ONLY : qrapi::DGJ_ALWAYS_OFF);
    dg.set_transform_journal_offset(static_cast<int64_t>(QORIN_META_TRANSFORM_JOURNAL_OFFSET));
    dg.set_transform_journal_size(QORIN_META_TRANSFORM_JOURNAL_SIZE);
    dg.set_active_journal_pdmask(0);
    dg.set_active_rebuild_journal_pdmask(0);
    uint32_t flags = qrapi::DGF_ALLOC_TABLE | (mode != qrapi::DGM_RAID0 ? qrapi::DGF_INIT : 0);
    // This assigns the flags afresh, without DGF_INIT, so the optional bits have to be added after
    // it; set earlier, they would be lost here.
    if (init_type == qrapi::DGIT_FORCE_CLEAN) {
        flags = qrapi::DGF_UNSAFE_ACTION_TAKEN | qrapi::DGF_ALLOC_TABLE;
        unsafe_action_log_event(id, "skipped dg init");
    }
    if (vwc) flags |= qrapi::DGF_PD_VWC_ON;
    if (journal) flags |= qrapi::DGF_HAS_JOURNAL_SPACE;
    if (discard_zero) flags |= qrapi::DGF_PD_NEED_DISCARD_ZERO;
    flags |= qrapi::DGF_HAS_TRANSFORM_JOURNAL_SPACE;
    dg.set_flags(flags);
    const bool nothing_to_sync = mode == qrapi::DGM_RAID0 || init_type == qrapi::DGIT_FORCE_CLEAN;
    // All ones means the sync is already complete; 0 makes it start from the first block.
    dg.set_sync_pos(nothing_to_sync ? ~0ull : 0);
    spdlog::debug("DG{}: alloc_table_size={}, usable_min_pd_size={}, min_pd_block_num={}, data_pd_num={}, "
                  "dg_block_num={}",
                  id, table_size, usable, member_blocks, data_pds, block_num);

    set_members(dg, members);
    std::vector<std::string> guids;
    guids.reserve(members.size());
    for (const auto& pd : members) guids.push_back(pd.guid);
    dg.set_model(QORIN_MODEL);
    dg.set_serial(generate_serial(id, mode, block_num, guids));
    // Reads the serial back from the record, so it has to follow set_serial.
    dg.set_nqn(std::string(QORIN_DG_NQN_PREFIX) + QORIN_MODEL + dg.serial());
    dg.set_fw_rev("0.01");
    changed = true;
    return dg;
}

// Writes the group's runtime state back to its record. Mode, block count, UUID and serial are not
// touched, as they are fixed when the group is created. An id without a record gets a new one
// through dg_conf, which also advances the generation.
void QorinConfig::update_dg_conf(const DGConfView& group) {
    qrapi::DriveGroupConfig& dg = dg_conf(group.dg_id);
    dg.set_rebuild_speed(group.rebuild_speed);
    dg.set_cc_speed(group.cc_speed);
    dg.set_init_speed(group.init_speed);
    dg.set_resync_speed(group.resync_speed);
    dg.set_copyback_speed(group.copyback_speed);
    dg.set_transform_speed(group.transform_speed);
    dg.set_sync_pos(group.sync_pos);
    dg.set_flags(group.flags);
    dg.set_strip_shift(group.strip_shift);
    dg.set_prefer_controller(group.prefer_controller);
    dg.set_alloc_tbl_off1(group.alloc_tbl_off1);
    dg.set_alloc_tbl_off2(group.alloc_tbl_off2);
    dg.set_alloc_tbl_aval1(group.alloc_tbl_aval1);
    dg.set_alloc_tbl_aval2(group.alloc_tbl_aval2);
    dg.set_journal_mode(group.journal_mode);
    dg.set_transform_journal_offset(group.transform_journal_offset);
    dg.set_transform_journal_size(group.transform_journal_size);
    dg.set_active_journal_pdmask(group.active_journal_pdmask);
    dg.set_active_rebuild_journal_pdmask(group.active_rebuild_journal_pdmask);
    dg.set_transforming_vd_id(group.transforming_vd_id);
    set_members(dg, group.member_guids);
    qrapi::CopybackConfig* copyback = dg.mutable_copyback_config();
    copyback->set_running(group.copyback.running);
    // The two GUIDs mean something only while a copyback runs; otherwise they are stored empty, so
    // no finished copyback's drives linger in the record. The spare flag is copied in either case.
    copyback->set_src_pd_guid(group.copyback.running ? group.copyback.src_pd_guid : std::string());
    copyback->set_dst_pd_guid(group.copyback.running ? group.copyback.dst_pd_guid : std::string());
    copyback->set_spare(group.copyback.spare);
    spdlog::debug("DG{}: update config with prefer {}, running {} af {} flags {:x}", group.dg_id,
                  group.prefer_controller, group.running_controller,
                  AutoFailoverToString((group.flags & qrapi::DGF_AUTO_FAILOVER) != 0), group.flags);
    changed = true;
}

// A negative id asks for a free one; any other id is used as given and its record, if there is
// one, is replaced.
const qrapi::DriveGroupConfig& QorinConfig::import_dg_conf(int id, const qrapi::DriveGroupConfig& record) {
    if (id < 0) id = first_free_id(conf.dg_map(), 0);
    qrapi::DriveGroupConfig& dg = (*conf.mutable_dg_map())[id];
    ++generation;
    dg = record;
    // Must follow the copy, which brings along the id the record had where it came from.
    dg.set_dg_id(id);
    changed = true;
    return dg;
}

// Removing an id that has no record is not an error; the configuration still counts as changed.
void QorinConfig::remove_dg_conf(int id) {
    conf.mutable_dg_map()->erase(id);
    ++generation;
    changed = true;
}

// Records a Linux MD array as a group, with ids searched from QORIN_MD_DG_FIRST_FREE upwards. No
// table, journal or serial fields are set, since that geometry belongs to create_dg_conf's groups.
const qrapi::DriveGroupConfig& QorinConfig::create_md_dg_conf(const std::string& md_uuid,
                                                              const std::vector<PDConfView>& members,
                                                              qrapi::DriveGroupMode mode, uint64_t size_kib) {
    const int id = first_free_id(conf.dg_map(), QORIN_MD_DG_FIRST_FREE);
    qrapi::DriveGroupConfig& dg = (*conf.mutable_dg_map())[id];
    ++generation;
    dg.set_dg_id(id);
    dg.set_uuid(generate_uuid(RES_DG));
    dg.set_md_uuid(md_uuid);
    dg.set_type(qrapi::DGT_LINUX_MD);
    dg.set_mode(mode);
    // KiB to 4 KiB blocks, dropping a remainder: 1000002 KiB become 250000 blocks.
    dg.set_block_num(size_kib / 4);
    set_members(dg, members);
    changed = true;
    return dg;
}

void QorinConfig::update_md_dg_conf(const MDDGConfView& group) {
    // Leaves `changed` alone: the member replacements that call it change drive records in the
    // same step, and those mark the configuration changed.
    set_members(dg_conf(group.dg_id), group.member_guids);
}
