// SED keys in the stored configuration: masked with the drive's GUID in the SED store, and the
// plain range-0 key in the drive's record for the unlock path.
#include "server/config/qorin_config.h"

#include "common/domain/error_status.h"

#include <spdlog/spdlog.h>

#include <cstdlib>

// XORs each key byte with a GUID character, taken from the last to the first and then round again:
// for the GUID "abc" the order is c, b, a, c. XOR undoes itself, so the same call masks and
// unmasks. A non-empty key needs a non-empty GUID, because of the modulo.
std::string qorin_sed_key_mask(const std::string& key, const std::string& guid) {
    std::string out(key.size(), '\0');
    const size_t m = guid.size();
    for (size_t j = 0; j < key.size(); ++j) out[j] = static_cast<char>(key[j] ^ guid[m - 1 - j % m]);
    return out;
}

void QorinConfig::set_sed_key(const std::string& guid, uint32_t range, const std::string& key) {
    // The mask needs at least one GUID character; requests reach here unvalidated.
    if (guid.empty()) {
        spdlog::error("Refused to store the SED range {} key of a PD without GUID", range);
        return;
    }
    auto& entry = (*conf.mutable_sed_conf()->mutable_key_map())[guid];
    (*entry.mutable_range_key())[range] = qorin_sed_key_mask(key, guid);
    changed = true;
}

// An unknown GUID and an unknown range both give an empty string; has_sed_key tells a missing key
// from an empty one.
std::string QorinConfig::get_sed_key(const std::string& guid, uint32_t range) const {
    const auto& key_map = conf.sed_conf().key_map();
    auto entry = key_map.find(guid);
    if (entry == key_map.end()) return {};
    auto key = entry->second.range_key().find(range);
    if (key == entry->second.range_key().end()) return {};
    return qorin_sed_key_mask(key->second, guid);
}

bool QorinConfig::has_sed_key(const std::string& guid, uint32_t range) const {
    const auto& key_map = conf.sed_conf().key_map();
    auto entry = key_map.find(guid);
    return entry != key_map.end() && entry->second.range_key().contains(range);
}

// The key must exist: a missing GUID is a bugcheck and a missing range ends the process.
void QorinConfig::remove_sed_key(const std::string& guid, uint32_t range) {
    auto* key_map = conf.mutable_sed_conf()->mutable_key_map();
    auto entry = key_map->find(guid);
    if (entry == key_map->end()) qorin_bugcheck("remove_sed_key", __LINE__);
    auto* range_key = entry->second.mutable_range_key();
    if (!range_key->contains(range)) {
        spdlog::error("SED range {} key is not existed", range);
        spdlog::default_logger()->flush();
        std::exit(1);
    }
    range_key->erase(range);
    // The last key takes the GUID's entry with it.
    if (range_key->empty()) key_map->erase(entry);
    changed = true;
}

// Sets the copy in the drive's record and leaves the SED store alone. An equal key returns early,
// without marking a change.
void QorinConfig::set_sed_key(int pd_id, const std::string& key) {
    auto* pd_map = conf.mutable_pd_map_v3();
    auto record = pd_map->find(pd_id);
    if (record == pd_map->end()) qorin_bugcheck("set_sed_key", __LINE__);
    if (record->second.sed_key() == key) return;
    record->second.set_sed_key(key);
    changed = true;
}
