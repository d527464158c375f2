// A drive's metadata area: headers, configuration copy, wipes, the check of a drive found (again)
// against the running configuration, and the foreign condition.
#include "server/pd/qorin_physical_drive.h"

#include "server/config/foreign_config.h"
#include "server/config/metadata_headers.h"
#include "server/config/metadata_layout.h"
#include "server/config/qorin_config.h"

#include "common/domain/enum_conversions.h"
#include "common/domain/error_status.h"
#include "common/domain/state_predicates.h"
#include "common/base/text_utils.h"

#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

namespace {

constexpr uint64_t PAGE = 4096;

// The journal regions, in bytes from the region's offset.
struct JournalRegion {
    uint64_t whole_len;
    uint64_t meta_off;
    uint64_t meta_len;
};
// The metadata part lies inside the whole region. In JOURNAL it is the tail, since 0x20400000 +
// 0x1020000 = 0x21420000; in TRANSFORM_JOURNAL it ends at 0x420000, one page before the end.
constexpr JournalRegion JOURNAL{0x21420000ull, 0x20400000ull, 0x1020000ull};
constexpr JournalRegion TRANSFORM_JOURNAL{0x421000ull, 0x400000ull, 0x20000ull};

// The start and end (4 KiB units) of what a wipe of `region` at `offset` covers.
std::pair<uint64_t, uint64_t> journal_units(const JournalRegion& region, uint64_t offset, bool whole) {
    // The end is exclusive. For JOURNAL at offset 0x1000000, a metadata wipe runs from byte
    // 0x21400000 to 0x22420000, that is units 0x21400 to 0x22420. The division rounds down, so
    // offsets are expected on page boundaries.
    const uint64_t start = whole ? offset : offset + region.meta_off;
    const uint64_t len = whole ? region.whole_len : region.meta_len;
    return {start / PAGE, (start + len) / PAGE};
}

const char* whole_word(bool whole) { return whole ? "whole" : "meta"; }

}  // namespace

// The offset is counted from the start of the metadata area. Only the allocation header is kept
// twice and takes index 0 or 1; for the others any index but 0 ends in the bugcheck.
template <typename H>
uint64_t QorinPhysicalDrive::get_hdr_offset(int index) {
    if constexpr (std::is_same_v<H, qorin_meta_alloc_hdr>) {
        if (index == 0 || index == 1) return QORIN_META_ALLOC_HDR_OFFSET[index];
    } else if (index == 0) {
        return std::is_same_v<H, qorin_meta_config_hdr> ? QORIN_META_CONFIG_HDR_OFFSET : QORIN_META_HDR_OFFSET;
    }
    qorin_bugcheck("get_hdr_offset", __LINE__);
}

// A read error is returned before the checksum is looked at. After a checksum failure hdr still
// holds what was read, and check_metadata relies on that to examine the magic and the version.
template <typename H>
int QorinPhysicalDrive::internal_read_meta_hdr(H& hdr, int index) {
    const uint64_t at = qorin_meta_start(nr_sects) + get_hdr_offset<H>(index);
    if (int rc = internal_read(&hdr, at, sizeof(H))) return rc;
    return qorin_meta_check_crc(hdr);
}

// Writes the header exactly as given; its checksum must already be in place, as nothing here
// computes one.
template <typename H>
int QorinPhysicalDrive::internal_write_meta_hdr(const H& hdr, int index) {
    return internal_write(&hdr, qorin_meta_start(nr_sects) + get_hdr_offset<H>(index), sizeof(H));
}

// Writes in a fixed order and stops at the first failure: the main header if a rewrite is pending,
// then this header, then the payload. prepare_meta_config_copy builds the same sequence for writes
// made without the state lock, so a change of order here belongs there too.
template <typename H>
int QorinPhysicalDrive::internal_write_meta(const H& hdr, const void* payload, int index) {
    if (int rc = rewrite_meta_hdr(false); rc < 0) return rc;
    if (int rc = internal_write_meta_hdr(hdr, index); rc < 0) return rc;
    // payload_offset is signed and counted from the start of the metadata area, so a negative one
    // names a place before it.
    const int64_t at = static_cast<int64_t>(qorin_meta_start(nr_sects)) + static_cast<int64_t>(hdr.payload_offset);
    return internal_write(payload, static_cast<uint64_t>(at), hdr.payload_size);
}

// Checks the header's fields, reads the payload, verifies it and only then hands it over, so out
// is empty after any failure. -EBADMSG means the contents are bad; other errors come from the read
// itself, and check_metadata treats the two differently.
template <typename H>
int QorinPhysicalDrive::internal_read_meta(const H& hdr, std::string& out) {
    out.clear();
    out.shrink_to_fit();
    const uint64_t meta_start = qorin_meta_start(nr_sects);
    // The header may come from any system: its fields must name a payload of this kind that lies
    // on the drive before anything is allocated for it.
    bool sane;
    if constexpr (std::is_same_v<H, qorin_meta_config_hdr>) {
        sane = hdr.payload_offset == QORIN_META_CONFIG_PAYLOAD_OFFSET &&
               hdr.payload_size <= QORIN_META_CONFIG_PAYLOAD_SPACE;
    } else {
        // The header states its own payload space only in the current version; for any other
        // version the fixed space applies.
        const uint64_t space =
            hdr.version == QORIN_META_ALLOC_VERSION ? hdr.payload_space : QORIN_META_ALLOC_V1_PAYLOAD_SPACE;
        const int64_t off = hdr.payload_offset;
        // The payload may lie on either side of the metadata start. With the start at 1 MiB, an
        // offset of -2 MiB is refused because it would fall before the beginning of the drive; a
        // positive offset may not exceed the size of the metadata area.
        sane = hdr.payload_size <= space && (off >= 0 || static_cast<uint64_t>(-off) <= meta_start) &&
               (off < 0 || static_cast<uint64_t>(off) <= QORIN_META_AREA_SIZE);
    }
    if (!sane) {
        spdlog::warn("PD{}: metadata header names no valid payload (offset {}, size {})", pdid_str,
                     static_cast<int64_t>(hdr.payload_offset), hdr.payload_size);
        return -EBADMSG;
    }
    const uint64_t addr = static_cast<uint64_t>(static_cast<int64_t>(meta_start) + static_cast<int64_t>(hdr.payload_offset));
    const uint64_t len = hdr.payload_size;
    std::string buf(len, '\0');
    int rc;
    // On a PCIe drive a payload that does not begin on a page boundary is read from the boundary
    // below it, and the wanted part is cut out. Other drive types take the plain read at the
    // address itself.
    if (addr % PAGE != 0 && pd_type == qrapi::PDT_NVME_PCI) {
        spdlog::warn("{}: unaliged 4K metadata read off={} size={}", "internal_read_meta", addr, len);
        rc = internal_compat_read(buf.data(), addr, len);
    } else {
        rc = internal_read(buf.data(), addr, len);
    }
    if (rc != 0) return rc;
    if (qorin_meta_check_payload(hdr, buf) != 0) {
        spdlog::warn("PD{}: invalid metadata checksum", pdid_str);
        return -EBADMSG;
    }
    out = std::move(buf);
    return 0;
}

// The template bodies are in this source, so code elsewhere can link only against the header types
// instantiated here; a new type needs its own entry. Reading and writing with a payload is
// instantiated separately below, for the configuration and allocation headers, since the main
// header is not used with one.
#define QORIN_PD_META_INSTANCES(H)                                                  \
    template uint64_t QorinPhysicalDrive::get_hdr_offset<H>(int);                   \
    template int QorinPhysicalDrive::internal_read_meta_hdr<H>(H&, int);            \
    template int QorinPhysicalDrive::internal_write_meta_hdr<H>(const H&, int);
QORIN_PD_META_INSTANCES(qorin_meta_hdr_v2)
QORIN_PD_META_INSTANCES(qorin_meta_config_hdr)
QORIN_PD_META_INSTANCES(qorin_meta_alloc_hdr)
#undef QORIN_PD_META_INSTANCES
template int QorinPhysicalDrive::internal_write_meta<qorin_meta_config_hdr>(const qorin_meta_config_hdr&,
                                                                            const void*, int);
template int QorinPhysicalDrive::internal_write_meta<qorin_meta_alloc_hdr>(const qorin_meta_alloc_hdr&, const void*,
                                                                           int);
template int QorinPhysicalDrive::internal_read_meta<qorin_meta_config_hdr>(const qorin_meta_config_hdr&,
                                                                           std::string&);
template int QorinPhysicalDrive::internal_read_meta<qorin_meta_alloc_hdr>(const qorin_meta_alloc_hdr&, std::string&);

// Carries the UUID of the running configuration, which check_metadata compares to tell our own
// drives from foreign ones.
qorin_meta_hdr_v2 QorinPhysicalDrive::fresh_meta_hdr() const {
    qorin_meta_hdr_v2 hdr;
    const auto [high, low] = config->uuid();
    hdr.init(high, low);
    return hdr;
}

// Settles a header write, whether rewrite_meta_hdr made it or a configuration copy did. On failure
// the rewrite flag stays set, so the rewrite is still due; the instance is moved to prev_instance
// and the state derived anew. On success the flag goes, together with its bit in the clear mask.
void QorinPhysicalDrive::meta_hdr_rewritten(int rc) {
    if (rc < 0) {
        prev_instance = instance;
        instance = -1;
        revalidate_state(true);
        return;
    }
    transient_flags &= ~uint32_t(qrapi::PDTF_REWRITE_HDR);
    transient_clear_mask &= ~uint32_t(qrapi::PDTF_REWRITE_HDR);
    state_dirty = true;
}

// Without force it returns 0 and writes nothing unless a rewrite is pending, so
// internal_write_meta can call it before each write.
int QorinPhysicalDrive::rewrite_meta_hdr(bool force) {
    if (!force && !(transient_flags & qrapi::PDTF_REWRITE_HDR)) return 0;
    const int rc = internal_write_meta_hdr(fresh_meta_hdr(), 0);
    meta_hdr_rewritten(rc);
    return rc;
}

// Zeroes the page that holds the header and leaves the payload where it is. Failures are only
// logged here, since there is no result to return, but internal_io has already drawn the
// consequences for the drive.
void QorinPhysicalDrive::wipe_meta_hdr(qrapi::QorinMetaType type) {
    if (!ExistedPDState(state)) {
        spdlog::info("PD{}: Skip wiping PD metadata in {} state", pdid_str,
                     PDStateToString(state, (flags & qrapi::PDF_COPY_DST) != 0));
        return;
    }
    static const char zero[PAGE] = {};
    const uint64_t meta_start = qorin_meta_start(nr_sects);
    int rc;
    switch (type) {
    case qrapi::QMT_META_HDR:
        rc = internal_write(zero, meta_start + QORIN_META_HDR_OFFSET, PAGE);
        break;
    case qrapi::QMT_QORIN_CONF:
        rc = internal_write(zero, meta_start + QORIN_META_CONFIG_HDR_OFFSET, PAGE);
        break;
    case qrapi::QMT_ALLOC_INFO: {
        // Both copies are zeroed even if the first write fails, because one that survived could
        // still be read as valid. When both fail, the second error is the one kept.
        const int rc0 = internal_write(zero, meta_start + QORIN_META_ALLOC_HDR_OFFSET[0], PAGE);
        const int rc1 = internal_write(zero, meta_start + QORIN_META_ALLOC_HDR_OFFSET[1], PAGE);
        rc = rc1 < 0 ? rc1 : rc0;
        break;
    }
    default:
        rc = -EINVAL;
        break;
    }
    if (rc < 0) spdlog::warn("PD{}: Failed to write header while wipe meta", pdid_str);
}

// Zeroes the first two pages of the metadata area. A drive that is not there counts as wiped and
// gives 0.
int QorinPhysicalDrive::wipe_meta() {
    if (!ExistedPDState(state)) {
        spdlog::info("PD{}: Skip wiping PD metadata in {} state", pdid_str,
                     PDStateToString(state, (flags & qrapi::PDF_COPY_DST) != 0));
        return 0;
    }
    static const char zero[2 * PAGE] = {};
    return internal_write(zero, qorin_meta_start(nr_sects), sizeof(zero));
}

// Ranges are in 4 KiB units: start 10 and length 3 mean 12288 bytes from byte 40960. The first
// failure ends the loop, and the ranges before it stay wiped.
int QorinPhysicalDrive::wipe_ranges(const interval_set<unsigned long>& ranges) {
    for (const auto& [start, len] : ranges) {
        spdlog::debug("PD{} wipe range {}~{}", pdid_str, start, start + len);
        int rc = dealloc(start * PAGE, len * PAGE);
        // Only a drive that cannot deallocate falls back to writing zeroes; any other error from
        // dealloc is returned.
        if (rc == -EOPNOTSUPP) rc = internal_write_zero(start * PAGE, len * PAGE);
        if (rc < 0) return rc;
    }
    return 0;
}

interval_set<unsigned long> QorinPhysicalDrive::get_meta_config_range() const {
    interval_set<unsigned long> range;
    // Start and length are in 4 KiB units, like the ranges wipe_ranges takes.
    range.insert(qorin_meta_start(nr_sects) / PAGE, QORIN_META_CONFIG_RANGE_SIZE / PAGE);
    return range;
}

// Wipes the transform journal, then the main one, each wholly or only in its metadata part. An
// offset of 0 means the drive has no such region, and it is left out. PDF_WIPE_JOURNAL and
// wipe_whole_journal are cleared only after both succeeded, so after a failure the next call
// starts again with the same extent.
int QorinPhysicalDrive::wipe_journal() {
    const bool whole = wipe_whole_journal;
    auto wipe = [&](const JournalRegion& region, uint64_t offset) {
        const auto [start, end] = journal_units(region, offset, whole);
        return internal_write_zero(start * PAGE, (end - start) * PAGE);
    };
    if (transform_journal_offset != 0) {
        if (int rc = wipe(TRANSFORM_JOURNAL, transform_journal_offset)) {
            spdlog::warn("PD{} Transform Journal write-zero failed: {}.", pdid_str, rc);
            return rc;
        }
    }
    if (journal_offset != 0) {
        if (int rc = wipe(JOURNAL, journal_offset)) {
            spdlog::warn("PD{} Journal write-zero failed: {}.", pdid_str, rc);
            return rc;
        }
    }
    // A region without an offset prints its metadata-only numbers counted from 0.
    const bool j_whole = whole && journal_offset != 0, t_whole = whole && transform_journal_offset != 0;
    const auto [js, je] = journal_units(JOURNAL, journal_offset, j_whole);
    const auto [ts, te] = journal_units(TRANSFORM_JOURNAL, transform_journal_offset, t_whole);
    spdlog::debug("PD{} Journal {} range : {}~{} and Transform Journal {} range : {}~{} wiped.", pdid_str,
                  whole_word(j_whole), js, je, whole_word(t_whole), ts, te);
    change_flags(qrapi::PDF_WIPE_JOURNAL, false);
    wipe_whole_journal = false;
    return 0;
}

// Discard counts as zeroing only if the drive both accepts a discard and reads zeroes afterwards.
// A drive that never had this is no error and gives 0; -1 is for one that carries the flag from
// before and no longer qualifies, and its flag stays set.
int QorinPhysicalDrive::check_dsm_property(uint64_t max_discard_bytes, bool reads_zero) {
    if (max_discard_bytes != 0 && reads_zero) {
        change_flags(qrapi::PDF_DISCARD_ZERO_SUPPORTED, true);
        spdlog::debug("PD{} supports DSM.", pdid_str);
        return 0;
    }
    if (flags & qrapi::PDF_DISCARD_ZERO_SUPPORTED) {
        spdlog::error("PD{} does not support DSM which reports supported before.", pdid_str);
        return -1;
    }
    return 0;
}

// Sorts the drive into one of four outcomes and then applies that outcome in one place. In general
// unreadable metadata takes the drive offline, and a readable but useless or outdated copy is
// written anew. accept_invalid_hdr matters in one case only, a header without the magic, as on a
// drive that was never used here.
void QorinPhysicalDrive::check_metadata(bool accept_invalid_hdr) {
    enum class Outcome { keep, rewrite, offline, foreign };
    auto decide = [&]() -> Outcome {
        if (is_fake()) return Outcome::keep;
        if (!ExistedPDState(state)) {
            spdlog::debug("PD{}: skip checking metadata in {} state", pdid_str,
                          PDStateToString(state, (flags & qrapi::PDF_COPY_DST) != 0));
            return Outcome::keep;
        }
        qorin_meta_hdr_v2 hdr{};
        const int hdr_rc = internal_read_meta_hdr(hdr, 0);
        // A checksum failure is let through for now, because a version-1 header is judged by its
        // own check further down.
        if (hdr_rc != 0 && hdr_rc != -EBADMSG) {
            spdlog::error("PD{}: failed to read metadata header; mark offline", pdid_str);
            return Outcome::offline;
        }
        if (!qorin_meta_has_magic(hdr)) {
            if (accept_invalid_hdr) return Outcome::rewrite;
            spdlog::warn("PD{}: invalid metadata header", pd_id);
            return Outcome::offline;
        }
        const auto [high, low] = config->uuid();
        uint64_t hdr_high, hdr_low;
        if (hdr.version == QORIN_META_HDR_VERSION) {
            if (hdr_rc == -EBADMSG) {
                spdlog::warn("PD{}: invalid meta header checksum; mark offline", pdid_str);
                return Outcome::offline;
            }
            hdr_high = hdr.uuid_high;
            hdr_low = hdr.uuid_low;
        } else {
            qorin_meta_hdr_v1 v1;
            // The same bytes are read again in the version-1 layout.
            std::memcpy(&v1, &hdr, sizeof(v1));
            // This older format is rewritten without comparing UUIDs, so such a drive is never
            // found foreign here.
            if (v1.legacy_word != 0) {
                spdlog::info("PD{}: detected 1.2.x <= 1.2.2 metadata format", pdid_str);
                return Outcome::rewrite;
            }
            if (v1.version != 1) {
                spdlog::error("PD{}: invalid metadata version; mark offline", pd_id);
                return Outcome::offline;
            }
            spdlog::info("PD{}: detected 1.2.x >= 1.2.3 metadata format", pdid_str);
            // Unlike version 2, where a bad checksum takes the drive offline, a damaged version-1
            // header is simply replaced.
            if (v1.check_crc() != 0) {
                spdlog::warn("PD{}: invalid metadata checksum", pdid_str);
                return Outcome::rewrite;
            }
            hdr_high = v1.uuid_high;
            hdr_low = v1.uuid_low;
        }
        // Compared before the configuration copy is looked at, so that another system's copy is
        // neither judged by our epoch nor marked for rewriting.
        if (hdr_high != high || hdr_low != low) {
            spdlog::info("PD{}: Detected foreign config UUID {}", pd_id, qorinutils::uuid_string(hdr_low, hdr_high));
            return Outcome::foreign;
        }
        // Our own drive (a version-1 header included: its copy sits where version 2 keeps it).
        qorin_meta_config_hdr chdr{};
        // From here on the drive is known to be ours. Bad contents can be replaced from the
        // running configuration and lead to a rewrite, while a failed read says the drive itself
        // has trouble and leads offline.
        if (int rc = internal_read_meta_hdr(chdr, 0); rc == -EBADMSG) {
            spdlog::warn("PD{}: invalid config header checksum in metadata", pdid_str);
            return Outcome::rewrite;
        } else if (rc < 0) {
            spdlog::error("PD{}: failed to read config header in metadata; mark offline", pdid_str);
            return Outcome::offline;
        }
        std::string payload;
        if (int rc = internal_read_meta(chdr, payload); rc == -EBADMSG) {
            return Outcome::rewrite;
        } else if (rc != 0) {
            spdlog::error("PD{}: failed to read config in metadata; mark offline", pdid_str);
            return Outcome::offline;
        }
        qrapi::QorinConfig copy;
        if (!copy.ParseFromString(payload)) {
            spdlog::warn("PD{}: failed to parse config in metadata", pdid_str);
            return Outcome::rewrite;
        }
        const uint64_t e = copy.config_epoch(), r = config->stored().config_epoch();
        // What the copy holds decides, beside the file, whether a member's loss is on a copy.
        config->copy_found(guid, current_life(), e, copy);
        // Only equal epochs keep the copy. With 12 stored, a copy at 11 and a copy at 13 are both
        // written anew; they differ only in the message.
        if (e < r) {
            spdlog::warn("PD{}: config in metadata valid but outdated ({} < {})", pdid_str, e, r);
            return Outcome::rewrite;
        }
        if (e > r) {
            spdlog::warn("PD{}: config in metadata valid but epoch invalid ({} > {})", pdid_str, e, r);
            return Outcome::rewrite;
        }
        spdlog::debug("PD{}: config in metadata valid and up-to-date", pdid_str);
        return Outcome::keep;
    };

    switch (decide()) {
    case Outcome::keep:
        break;
    case Outcome::rewrite:
        // Nothing is written here. The flag makes the next rewrite_meta_hdr or configuration copy
        // write the header first, and meta_rewrite_needed tells the configuration that a drive is
        // waiting for it.
        transient_flags |= qrapi::PDTF_REWRITE_HDR;
        state_dirty = true;
        config->meta_rewrite_needed = true;
        break;
    case Outcome::offline:
        mark(qrapi::PDM_OFFLINE, false, false);  // nothing when already failed or offline
        break;
    case Outcome::foreign:
        change_flags(qrapi::PDF_FOREIGN, true);
        break;
    }
}

// Needs the foreign flag and returns an empty pointer without it or when the header or payload
// cannot be read or verified. internal_io_check lets reads through on a foreign drive, which is
// what makes this possible.
std::shared_ptr<ForeignConfig> QorinPhysicalDrive::read_foreign_config() {
    if (!(flags & qrapi::PDF_FOREIGN)) return {};
    qorin_meta_config_hdr chdr{};
    if (internal_read_meta_hdr(chdr, 0) != 0) {
        spdlog::error("PD{}: failed to read config header in metadata", pd_id);
        return {};
    }
    std::string payload;
    if (internal_read_meta(chdr, payload) != 0) {
        spdlog::error("PD{}: failed to read config in metadata", pd_id);
        return {};
    }
    return ForeignConfig::parse(payload);
}

void QorinPhysicalDrive::import_foreign_conf(const qrapi::PhysicalDriveConfig& record) {
    // Taken over from the other system: its reservation is preempted; the import goes on regardless.
    if (flags & qrapi::PDF_FOREIGN) {
        if (int rc = acquire_excl_write(); rc < 0) spdlog::error("PD{}: Failed to acquire excl write: {}", pd_id, rc);
    }
    // The drive arrives as a member of no group: dg_id is -1 and PDF_USED is masked out of the
    // recorded flags, so join_dg accepts it afterwards.
    dg_id = -1;
    flags = record.flags() & ~uint32_t(qrapi::PDF_FOREIGN | qrapi::PDF_USED);
    rebuild_pos = record.rebuild_pos();
    uuid = record.uuid();
    restricted_nr_sects = record.restricted_nr_sects();
    journal_offset = record.journal_offset();
    occurred_event = record.occurred_event();
    state_dirty = true;
    revalidate_state(false);
    // The drive still carries the other system's UUID. Until the header is rewritten with ours,
    // check_metadata would find it foreign again.
    transient_flags |= qrapi::PDTF_REWRITE_HDR;
    state_dirty = true;
    persist();
}

void QorinPhysicalDrive::make_foreign() {
    // Ended before the reservation goes: from then on the other host may write the drive, and no
    // copy prepared here may follow.
    new_life();
    release_excl_write();
    change_flags(qrapi::PDF_FOREIGN, true);
}

qrapi::PhysicalDriveState QorinPhysicalDrive::foreign_state() const {
    // The flag outranks every other in the derived state, but a missing drive stays missing until
    // it is initialised again.
    return state == qrapi::PDS_MISSING ? qrapi::PDS_MISSING : qrapi::PDS_FOREIGN;
}

// Clears the flag first and only logs a failed reservation, so the drive is no longer flagged
// foreign even when it could not be acquired. unset_foreign_acquire_first is the strict form,
// which keeps the flag and returns the error.
void QorinPhysicalDrive::unset_foreign() {
    change_flags(qrapi::PDF_FOREIGN, false);
    if (int rc = acquire_excl_write(); rc != 0) spdlog::error("PD{}: failed to unset foreign: {}", pd_id, rc);
}

int QorinPhysicalDrive::unset_foreign_acquire_first() {
    // The flag stays while the drive is not held: the MD array must not be used meanwhile.
    if (int rc = acquire_excl_write(); rc != 0) {
        spdlog::error("PD{}: failed to unset foreign: {}", pd_id, rc);
        return rc;
    }
    change_flags(qrapi::PDF_FOREIGN, false);
    return 0;
}

namespace {

// A configuration copy's writes as internal_write_meta does them (the header rewrite of a flagged
// drive, the header, the payload), checked and bound to the drive's transport and life now, so that
// they can run without the state lock and without the drive; what they did is settled under it.
MetaConfigCopy prepare_meta_config_copy(QorinPhysicalDrive& drive, const qorin_meta_config_hdr& hdr,
                                        std::shared_ptr<const std::string> payload) {
    // Owns the bytes that the requests point to. The requests hold addresses inside this object,
    // so it is created once behind a shared pointer and never moved; the write closure shares it
    // and keeps those addresses valid for as long as it exists.
    struct Plan {
        qorin_meta_hdr_v2 fresh{};
        qorin_meta_config_hdr hdr{};
        std::shared_ptr<const std::string> payload;
        std::vector<qorin_internal_req> reqs;
        std::vector<int> checked;  // internal_io_check's answer per request: 1 runs it, else its result
    };
    auto plan = std::make_shared<Plan>();
    plan->hdr = hdr;
    plan->payload = std::move(payload);
    const uint64_t meta_start = qorin_meta_start(drive.nr_sects);
    const auto req = [](const void* buf, uint64_t offset, uint64_t length) {
        return qorin_internal_req{0, QORIN_IIO_WRITE, reinterpret_cast<uint64_t>(buf), offset, length};
    };
    MetaConfigCopy copy;
    copy.life = drive.current_life();
    // With a pending rewrite there are three requests and the main header is number 0; otherwise
    // there are two, and number 0 is the configuration header. settle_meta_config_copy needs
    // refresh to tell these cases apart.
    if (drive.transient_flags & qrapi::PDTF_REWRITE_HDR) {
        plan->fresh = drive.fresh_meta_hdr();
        copy.refresh = true;
        plan->reqs.push_back(req(&plan->fresh, meta_start + QorinPhysicalDrive::get_hdr_offset<qorin_meta_hdr_v2>(0),
                                 sizeof plan->fresh));
    }
    plan->reqs.push_back(req(&plan->hdr, meta_start + QorinPhysicalDrive::get_hdr_offset<qorin_meta_config_hdr>(0),
                             sizeof plan->hdr));
    plan->reqs.push_back(req(plan->payload->data(),
                             static_cast<uint64_t>(static_cast<int64_t>(meta_start) + static_cast<int64_t>(hdr.payload_offset)),
                             hdr.payload_size));
    // Checked now because the check reads the drive's state, which the write closure must not
    // touch. The answers are kept beside the requests, index for index.
    for (const auto& r : plan->reqs) plan->checked.push_back(drive.internal_io_check(r));

    // The runner is bound to this life: once it ends, nothing more is sent.
    copy.write = [plan, run = drive.internal_io_runner()] {
        MetaConfigCopyResult result;
        for (size_t i = 0; i < plan->reqs.size(); ++i) {
            const bool run_it = plan->checked[i] == 1;
            const int rc = run_it ? run(plan->reqs[i]) : plan->checked[i];
            if (rc >= 0) continue;
            result = {rc, i, run_it};
            break;
        }
        return result;
    };
    return copy;
}

// A copy's result applies to the drive only in the life it was written for: one that outlasted its
// write may come back to a drive that went, failed or was brought back meanwhile.
bool settle_meta_config_copy(QorinPhysicalDrive& drive, const MetaConfigCopy& copy, const MetaConfigCopyResult& result) {
    // The state is looked at as well as the life, since internal_io_react may call hot_removed,
    // which must not be called on a missing drive.
    if (copy.life == drive.current_life() && ExistedPDState(drive.state)) {
        // A refusal by internal_io_check says nothing about the drive's health, so only errors
        // from requests that were sent are judged, just as in internal_io.
        if (result.rc < 0 && result.failed_in_io)
            drive.internal_io_react(QORIN_IIO_WRITE, drive.internal_io_verdict(result.rc));
        // The main header went first, so a failure at any later request means it was written. With
        // refresh set, failing at 0 passes the error on, while failing at 2 lost only the payload
        // and the header rewrite still counts as done.
        if (copy.refresh) drive.meta_hdr_rewritten(result.rc < 0 && result.failed_at == 0 ? result.rc : 0);
    }
    // Judged after the reaction above, so a drive this very write made foreign or missing is
    // answered for as it now stands. The answer is given for the current state even when the copy
    // belonged to an earlier life.
    return meta_config_copy_eligible(drive.pd_type, drive.flags, drive.state);
}

}  // namespace

// The plain fields are a snapshot and do not follow the drive. The two closures share ownership of
// it and work on its present state, so preparing and settling both need the state lock, while the
// write in between does not.
MetaConfigDrive meta_config_drive(const std::shared_ptr<QorinPhysicalDrive>& drive) {
    MetaConfigDrive view;
    view.pd_id = drive->pd_id;
    view.guid = drive->guid;
    view.pd_type = drive->pd_type;
    view.flags = drive->flags;
    view.transient_flags = drive->transient_flags;
    view.state = drive->state;
    view.life = drive->current_life();
    // The view lives for one write; what outlasts it (a copy's write) holds nothing of the drive.
    view.prepare_copy = [drive](const qorin_meta_config_hdr& hdr, std::shared_ptr<const std::string> payload) {
        return prepare_meta_config_copy(*drive, hdr, std::move(payload));
    };
    view.settle_copy = [drive](const MetaConfigCopy& copy, const MetaConfigCopyResult& result) {
        return settle_meta_config_copy(*drive, copy, result);
    };
    return view;
}
