// Records of drives, virtual drives, targets, controllers and the single settings in the stored
// configuration; drive-group records are in qorin_config_dg.cpp.
#include "server/config/qorin_config.h"

#include "server/config/record_ids.h"
#include "server/config/resource_id_ranges.h"
#include "server/config/resource_serial.h"
#include "server/config/resource_uuid.h"

#include "common/domain/error_status.h"

#include <algorithm>
#include <cerrno>

namespace {

// Builds a complete record for a drive that belongs to no group yet, hence the group id of -1. It
// is returned by value so that the caller can replace a whole map entry, leaving nothing of an
// earlier record under the same id.
qrapi::PhysicalDriveConfig new_pd_record(int id, uint64_t uuid, const std::string& guid, qrapi::PhysicalDriveType type,
                                         uint32_t flags, uint64_t restricted_nr_sects, uint32_t timeout_ms,
                                         std::string sed_key) {
    qrapi::PhysicalDriveConfig pd;
    pd.set_pd_id(id);
    pd.set_dg_id(-1);
    pd.set_guid(guid);
    pd.set_pd_type(type);
    pd.set_flags(flags);
    pd.set_rebuild_pos(~0ull);  // no rebuild in progress
    pd.set_restricted_nr_sects(restricted_nr_sects);
    pd.set_timeout_ms(timeout_ms);
    pd.set_uuid(uuid);
    pd.set_journal_offset(0);
    pd.set_transform_journal_offset(0);
    pd.set_sed_key(std::move(sed_key));
    return pd;
}

}  // namespace

int QorinConfig::pd_get_free_id() const { return first_free_id(conf.pd_map_v3(), 0, QORIN_MAX_PD_ID); }

// MD drives share the map with the other drives but take their ids from a range of their own. As
// with pd_get_free_id, callers treat a negative result as no id left.
int QorinConfig::get_free_md_pd_id() const {
    return first_free_id(conf.pd_map_v3(), QORIN_MD_PD_FIRST_FREE, QORIN_MD_PD_ID_MAX);
}

// Picks the id and a new UUID, then leaves the storing to the overload below. With no id left, the
// negative result goes back to the caller and nothing is stored.
int QorinConfig::create_pd_conf(const std::string& guid, qrapi::PhysicalDriveType type, uint32_t flags,
                                uint64_t restricted_nr_sects, uint32_t timeout_ms) {
    const int id = pd_get_free_id();
    if (id < 0) return id;
    create_pd_conf(id, generate_uuid(RES_PD), guid, type, flags, restricted_nr_sects, timeout_ms);
    return id;
}

// Takes an id and UUID that are already settled and replaces any record under that id. The range-0
// SED key is looked up by GUID in the SED store, so a drive whose key was stored earlier has it in
// its new record at once; without a stored key the field is empty.
void QorinConfig::create_pd_conf(int id, uint64_t uuid, const std::string& guid, qrapi::PhysicalDriveType type,
                                 uint32_t flags, uint64_t restricted_nr_sects, uint32_t timeout_ms) {
    (*conf.mutable_pd_map_v3())[id] =
        new_pd_record(id, uuid, guid, type, flags, restricted_nr_sects, timeout_ms, get_sed_key(guid, 0));
    ++generation;
    changed = true;
}

// Unlike create_pd_conf it fills the map entry in place and sets only the identity, no group and
// the foreign flag. Rebuild position, timeout and SED key are left unset.
int QorinConfig::create_md_pd_conf(const std::string& guid, qrapi::PhysicalDriveType type) {
    const int id = get_free_md_pd_id();
    if (id < 0) return id;
    qrapi::PhysicalDriveConfig& pd = (*conf.mutable_pd_map_v3())[id];
    pd.set_pd_id(id);
    pd.set_dg_id(-1);
    pd.set_guid(guid);
    pd.set_pd_type(type);
    pd.set_flags(qrapi::PDF_FOREIGN);
    pd.set_uuid(generate_uuid(RES_PD));
    ++generation;
    changed = true;
    return id;
}

// For an MD drive whose id and UUID are already known. An existing entry is edited, not replaced:
// fields that are not set here, the flags among them, keep their values.
void QorinConfig::create_md_pd_conf(int id, uint64_t uuid, const std::string& guid, qrapi::PhysicalDriveType type) {
    qrapi::PhysicalDriveConfig& pd = (*conf.mutable_pd_map_v3())[id];
    pd.set_pd_id(id);
    pd.set_dg_id(-1);
    pd.set_guid(guid);
    pd.set_pd_type(type);
    pd.set_uuid(uuid);
    ++generation;
    changed = true;
}

// Looks up a record by id and insists that the GUID matches as well. Should id 3 meanwhile belong
// to another drive, the check stops the caller before it writes one drive's state into the other's
// record. `operation` and `line` come from the caller, so the bugcheck names the place that asked.
qrapi::PhysicalDriveConfig& QorinConfig::pd_conf_of(const PDConfView& pd, const char* operation, int line) {
    auto* pd_map = conf.mutable_pd_map_v3();
    auto record = pd_map->find(pd.pd_id);
    if (record == pd_map->end() || record->second.pd_id() != pd.pd_id || record->second.guid() != pd.guid) {
        qorin_bugcheck(operation, line);
    }
    return record->second;
}

// Copies the drive's changing state into its record. GUID, UUID, type, restricted size and SED key
// stay as they were created. The record must exist: this never inserts one.
void QorinConfig::update_pd_conf(const PDConfView& pd) {
    qrapi::PhysicalDriveConfig& record = pd_conf_of(pd, "update_pd_conf", __LINE__);
    record.set_dg_id(pd.dg_id);
    record.set_flags(pd.flags);
    record.set_rebuild_pos(pd.rebuild_pos);
    record.set_timeout_ms(pd.timeout_ms);
    record.set_journal_offset(pd.journal_offset);
    record.set_occurred_event(pd.occurred_event);
    record.set_transform_journal_offset(pd.transform_journal_offset);
    record.set_model(pd.model);
    record.set_nr_sects(pd.nr_sects);
    changed = true;
}

void QorinConfig::backup_pd_slot_bdf(const PDConfView& pd) {
    qrapi::PhysicalDriveConfig& record = pd_conf_of(pd, "backup_pd_slot_bdf", __LINE__);
    const uint64_t slot = pd.slot_bdf.value();
    // The low 24 bits are the bus/device/function part and the bits above them the domain:
    // 0x1030000 splits into domain 1 and 0x030000.
    const auto domain = static_cast<uint32_t>(slot >> 24);
    const auto bdf = static_cast<uint32_t>(slot & 0xFFFFFF);
    // An unchanged slot returns before `changed` is set, so repeated calls for a drive that stays
    // in place do not mark the configuration.
    if (record.backup_slot_domain() == domain && record.backup_slot_bdf() == bdf) return;
    record.set_backup_slot_domain(domain);
    record.set_backup_slot_bdf(bdf);
    changed = true;
}

// For callers that know the id exists: a missing record is a bugcheck. Where an id may be unknown,
// pd_get_guid_by_id reports -ENOENT instead and leaves its output string as it was.
const qrapi::PhysicalDriveConfig& QorinConfig::get_pd_conf(int id) const {
    auto record = conf.pd_map_v3().find(id);
    if (record == conf.pd_map_v3().end()) qorin_bugcheck("get_pd_conf", __LINE__);
    return record->second;
}

int QorinConfig::pd_get_guid_by_id(int id, std::string& guid) const {
    auto record = conf.pd_map_v3().find(id);
    if (record == conf.pd_map_v3().end()) return -ENOENT;
    guid = record->second.guid();
    return 0;
}

// The id must have a record, unlike in remove_dg_conf. The drive's keys in the SED store are left
// alone, so a later create_pd_conf with the same GUID finds them again.
void QorinConfig::remove_pd_conf(int id) {
    if (conf.mutable_pd_map_v3()->erase(id) == 0) qorin_bugcheck("remove_pd_conf", __LINE__);
    ++generation;
    changed = true;
}

// Puts a complete record back under the id it carries, replacing whatever is stored there.
void QorinConfig::restore_pd_conf(const qrapi::PhysicalDriveConfig& record) {
    (*conf.mutable_pd_map_v3())[record.pd_id()] = record;
    ++generation;
    changed = true;
}

// Ids are counted per group, so two groups can both have a virtual drive 0; only the pair of group
// and drive id is unique. A serial that is passed in is used as it is, even an empty one; without
// one it is generated from the id, mode, size and members.
const qrapi::VirtualDriveConfig& QorinConfig::create_vd_conf(const DGConfView& group, uint64_t block_num,
                                                             const std::optional<std::string>& serial) {
    auto* vds = dg_conf(group.dg_id).mutable_virtual_drives_map();
    const int id = first_free_id(*vds, 0);
    qrapi::VirtualDriveConfig& vd = (*vds)[id];
    vd.set_dg_id(group.dg_id);
    vd.set_vd_id(id);
    vd.set_block_num(block_num);
    vd.set_uuid(generate_uuid(RES_VD));
    vd.set_cache_dg_vd_id(-1);
    vd.set_flags(0);
    vd.set_nvmet_enable(false);
    vd.set_spdk_vhost(false);
    vd.set_transformed_pos(0);
    vd.set_serial(serial ? *serial : generate_serial(id, group.mode, block_num, group.member_guids));
    changed = true;
    return vd;
}

// Updates the record or inserts one if the id is new. A cache drive with group 2 and id 5 is
// stored as 0x20005, which is 131077; having no cache drive is stored as -1.
void QorinConfig::update_vd_conf(const VDConfView& vd) {
    auto* vds = dg_conf(vd.dg_id).mutable_virtual_drives_map();
    auto found = vds->find(vd.vd_id);
    qrapi::VirtualDriveConfig& record = found != vds->end() ? found->second : (*vds)[vd.vd_id];
    // A record that was just inserted does not know its own ids yet.
    if (found == vds->end()) {
        record.set_dg_id(vd.dg_id);
        record.set_vd_id(vd.vd_id);
    }
    // The cache drive's group id in the upper 16 bits, its virtual-drive id in the lower.
    record.set_cache_dg_vd_id(vd.cache_vd ? static_cast<int32_t>(static_cast<uint32_t>(vd.cache_vd->dg_id) << 16 |
                                                                 static_cast<uint32_t>(vd.cache_vd->vd_id))
                                          : -1);
    record.set_block_num(vd.block_num);
    auto* targets = record.mutable_exported_targets();
    // The list is replaced, not extended: without the clearing, targets that were withdrawn would
    // stay and the others would appear twice. Sorting makes the stored order independent of the
    // order in the view.
    targets->Clear();
    targets->Add(vd.exported_targets.begin(), vd.exported_targets.end());
    std::sort(targets->begin(), targets->end());
    record.set_flags(vd.flags);
    record.set_transformed_pos(vd.transformed_pos);
    changed = true;
}

void QorinConfig::remove_vd_conf(int dg_id, int vd_id) {
    // Uses find instead of dg_conf, which would insert an empty group record for an unknown id.
    auto group = conf.mutable_dg_map()->find(dg_id);
    if (group != conf.mutable_dg_map()->end()) group->second.mutable_virtual_drives_map()->erase(vd_id);
    changed = true;
}

// Drops all virtual-drive records of the group at once and keeps the group. The second argument is
// not read.
void QorinConfig::force_clear_vd_conf(int dg_id, DebugProtector) {
    dg_conf(dg_id).mutable_virtual_drives_map()->clear();
    changed = true;
}

// Stores only the connection parameters, under a free id and a new UUID, and returns the stored
// record so the caller can learn both.
const qrapi::NVMeoFTarget& QorinConfig::create_remote_target(const qrapi::RemoteTargetConnectRequest& request) {
    auto* targets = conf.mutable_target_map();
    const int id = first_free_id(*targets, 0);
    qrapi::NVMeoFTarget& target = (*targets)[id];
    target.set_target_id(id);
    target.set_trans_type(request.trans_type());
    target.set_trans_addr(request.trans_addr());
    target.set_addr_fam(request.addr_fam());
    target.set_srvc_id(request.srvc_id());
    target.set_uuid(generate_uuid(RES_REMOTE_TARGET));
    changed = true;
    return target;
}

void QorinConfig::remove_remote_target(int id) {
    conf.mutable_target_map()->erase(id);
    changed = true;
}

// Copies the listening parameters field by field. The id comes from the exported targets' own map,
// so it can equal the id of a remote target.
const qrapi::ExportedTargetConfig& QorinConfig::create_exported_target(const qrapi::ExportedTargetInfo& info) {
    auto* targets = conf.mutable_exported_map();
    const int id = first_free_id(*targets, 0);
    qrapi::ExportedTargetConfig& target = (*targets)[id];
    target.set_id(id);
    target.mutable_iface_ip()->set_interface(info.iface_ip().interface());
    target.mutable_iface_ip()->set_ip(info.iface_ip().ip());
    target.set_trans_type(info.trans_type());
    target.set_addr_fam(info.addr_fam());
    target.set_srvc_id(info.srvc_id());
    target.set_uuid(generate_uuid(RES_EXPORTED_TARGET));
    changed = true;
    return target;
}

void QorinConfig::remove_exported_target(int id) {
    conf.mutable_exported_map()->erase(id);
    changed = true;
}

void QorinConfig::clear_exported_targets() {
    conf.mutable_exported_map()->clear();
    changed = true;
}

// The controller brings its own id; an unknown id gets a new record and a known one is
// overwritten.
void QorinConfig::update_controller(const ControllerConfView& controller) {
    qrapi::ControllerConfig& record = (*conf.mutable_controller_map())[static_cast<int32_t>(controller.id)];
    record.set_id(controller.id);
    record.set_flags(controller.flags);
    record.set_fullname(controller.fullname);
    record.set_sn(controller.sn);
    record.set_mig_uuid(controller.mig_uuid);
    // Passed as pointer and length because the UUID is raw bytes, in which a zero byte must not
    // end the value.
    record.set_gpu_uuid(controller.gpu_uuid.data(), controller.gpu_uuid.size());
    record.set_uuid(controller.uuid);
    changed = true;
}

void QorinConfig::remove_controller(uint32_t id) {
    conf.mutable_controller_map()->erase(static_cast<int32_t>(id));
    changed = true;
}

// Replaces the whole table, so a group missing from the argument loses its spares.
void QorinConfig::update_hotspares(const std::map<int, std::set<std::string>>& hotspares) {
    auto* stored = conf.mutable_hotspares();
    stored->clear();
    for (const auto& [dg_id, guids] : hotspares) {
        // The lookup creates the entry, so a group with an empty set is still stored, with an
        // empty list.
        auto* list = (*stored)[dg_id].mutable_pd_guids();
        for (const auto& guid : guids) list->Add(std::string(guid));
    }
    changed = true;
}

void QorinConfig::update_led_conf(const qrapi::LedConfig& led_conf) {
    *conf.mutable_led_conf() = led_conf;
    changed = true;
}

void QorinConfig::update_cc_conf(const qrapi::CCConfig& cc_conf) {
    *conf.mutable_cc_conf() = cc_conf;
    changed = true;
}

// Rebuilds the stored MD state from the two maps. The clearing first removes drives and groups
// that no longer exist, which copying entries over would leave behind.
void QorinConfig::update_mdconfig(const MDManagerConfView& md) {
    qrapi::MDConfig* stored = conf.mutable_mdconfig();
    stored->Clear();
    for (const auto& [id, pd] : md.pd_map) (*stored->mutable_pd_map())[id] = pd;
    for (const auto& [id, dg] : md.dg_map) (*stored->mutable_dg_map())[id] = dg;
    changed = true;
}
