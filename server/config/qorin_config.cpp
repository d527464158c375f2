#include "server/config/qorin_config.h"

#include "server/config/metadata_layout.h"
#include "server/config/qorin_version.h"
#include "server/config/resource_uuid.h"

#include "common/domain/enum_conversions.h"
#include "common/domain/error_status.h"
#include "common/base/run_thread.h"
#include "common/base/platform_root.h"
#include "common/base/qorin_clock.h"
#include "common/kmod/qorin_daemon_process.h"
#include "common/base/qorin_os_files.h"
#include "common/base/scope_cleaner.h"
#include "common/domain/state_predicates.h"
#include "common/base/text_utils.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>

std::shared_ptr<QorinConfig> QorinConfig::instance;

namespace {

// The configuration-file writes that failed on this thread: a request handler's commit runs on the
// handler's thread, so its front end can tell whether the change it answers for reached the file.
struct FileFailures {
    uint64_t count = 0;
    std::string last;
};
thread_local FileFailures s_file_failures;

// The file-write failures logged since the file was last written. Every commit until the daemon
// is down writes again and fails the same way: each distinct failure (file and error) is logged
// once, not per attempt.
std::mutex s_logged_file_failures_lock;
std::set<std::string> s_logged_file_failures;

// Replaces the configuration file. A failure is recorded for the calling thread's request and
// logged: the first since the last good write with the line that says the server stops (its cause
// for whoever reads the end of the log), a later distinct one with a line of its own, a repeated
// one at debug level only.
int replace_config_file(const std::string& path, std::initializer_list<std::string_view> parts) {
    // Mode 0600: the file holds the SED keys.
    const int rc = qorin_os_replace_file(path, parts, 0600);
    std::unique_lock<std::mutex> g(s_logged_file_failures_lock);
    if (rc == 0) {
        s_logged_file_failures.clear();
        return 0;
    }
    const std::string failure = fmt::format("Failed to write config to file {}: {}", path, std::strerror(-rc));
    s_file_failures.count += 1;
    s_file_failures.last = failure;
    const bool first = s_logged_file_failures.empty();
    const bool fresh = s_logged_file_failures.insert(failure).second;
    g.unlock();
    if (!fresh) {
        spdlog::debug("{} (again)", failure);
    } else if (first) {
        spdlog::error("Failed to write config to file {}", path);
        spdlog::critical("The server stops: {}", failure);
    } else {
        spdlog::error("{}", failure);
    }
    return rc;
}

}  // namespace

namespace {

// The layout version that configurations of the 1.2 releases carry.
constexpr uint32_t V1_2_LAYOUT = 3;

std::shared_ptr<QorinConfig> no_configuration() {
    QorinConfig::instance.reset();
    return {};
}

void log_newer_layout(uint64_t found, uint64_t running) {
    spdlog::error("Detected newer config version {}", found);
    spdlog::error("The running Qorin version {} only support config version <= {}; abort...",
                  qorin_version_string(running), QorinConfig::config_version);
}

std::string_view bytes_of(const qorin_meta_config_hdr& hdr) {
    return {reinterpret_cast<const char*>(&hdr), sizeof hdr};
}

void init_header(qorin_meta_config_hdr& hdr, const qrapi::QorinConfig& conf, const std::string& payload) {
    hdr.init(conf.config_ver(), conf.config_epoch(), payload.size(), qorin_meta_crc(payload.data(), payload.size()));
}

// The drive copy: the stored configuration without any SED key. Nothing that reads a copy uses the
// keys, and a drive taken away must not carry the keys of the system's encrypting drives.
bool serialize_drive_copy(const qrapi::QorinConfig& conf, std::string& out) {
    qrapi::QorinConfig copy = conf;
    copy.clear_sed_conf();
    for (auto& [id, pd] : *copy.mutable_pd_map_v3()) pd.clear_sed_key();
    for (auto& [guid, pd] : *copy.mutable_pd_map()) pd.clear_sed_key();
    return copy.SerializeToString(&out);
}

}  // namespace

std::shared_ptr<QorinConfig> QorinConfig::get_instance() {
    std::lock_guard<std::mutex> g(g_singleton_lock);
    if (instance) return instance;

    const uint64_t running = qorin_running_version();
    if (running == QORIN_INVALID_VERSION) return {};

    const std::string path = qorin_platform_path(QORIN_CONFIG_PATH);
    std::string content;
    int rc = qorin_os_read(path, content, false, false);
    if (rc == -ENOENT) {
        content.clear();
    } else if (rc != 0) {
        spdlog::error("Failed to open config file {}: {}", path, std::strerror(-rc));
        return {};
    }

    if (g_shutdown_cleaner == nullptr) BUGCHECK();  // main creates the cleaner before any singleton
    instance = std::make_shared<QorinConfig>();
    // Runs at shutdown, when no first get_instance can race with it: no lock, so the cleaner's
    // mutex and g_singleton_lock are never taken in the opposite order.
    g_shutdown_cleaner->add([] { instance.reset(); });
    QorinConfig& config = *instance;
    qrapi::QorinConfig& conf = config.conf;

    if (content.empty()) {
        conf.set_config_ver(config_version);
        conf.set_config_epoch(0);
        conf.set_qorin_ver(running);
        conf.set_uuid_low(gen_random_64());
        conf.set_uuid_high(gen_random_64());
        config.write(nullptr, true);
    } else {
        // A file of older releases is the bare message; the header's magic tells them apart.
        std::string_view payload = content;
        if (content.size() >= sizeof(qorin_meta_config_hdr) && qorin_meta_magic_matches(content.data())) {
            qorin_meta_config_hdr hdr;
            std::memcpy(&hdr, content.data(), sizeof hdr);
            payload.remove_prefix(sizeof hdr);
            if (qorin_meta_check_crc(hdr) != 0 || qorin_meta_check_payload(hdr, payload) != 0) {
                spdlog::error("QORIN config file corrupted: {}", path);
                return no_configuration();
            }
            if (hdr.config_ver > config_version) {
                log_newer_layout(hdr.config_ver, running);
                return no_configuration();
            }
        }
        // A payload that is no current message may be one of the 1.2 releases; one that is, with
        // their layout version, parsed with a wrong system uuid and is read again in their layout.
        if (payload.size() > INT_MAX || !conf.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) {
            conf.Clear();
            if (!config.convert_v1_2_config(payload)) {
                spdlog::error("QORIN config file corrupted: {}", path);
                return no_configuration();
            }
        }
        if (conf.config_ver() > config_version) {
            log_newer_layout(conf.config_ver(), running);
            return no_configuration();
        }
        if (conf.config_ver() < config_version) {
            if (conf.config_ver() == V1_2_LAYOUT && !config.convert_v1_2_config(payload)) {
                spdlog::error("QORIN config file corrupted: {}", path);
                return no_configuration();
            }
            spdlog::info("Detected config of previous version {}; upgrade config to v{}...", conf.config_ver(),
                         config_version);
            if (!config.upgrade_config()) {
                spdlog::error("Failed to upgrade config from version {} to {}", conf.config_ver(), config_version);
                return no_configuration();
            }
            conf.set_config_ver(config_version);
            if (config.write(nullptr, true) == 0) config.remove_deprecated_md_config();
            spdlog::info("QORIN config upgrade done");
        }
        const uint64_t stored = conf.qorin_ver();
        if (stored < running) {
            spdlog::info("Detected old Qorin version {}; upgrade Qorin version to v{}...",
                         qorin_version_string(stored), qorin_version_string(running));
            config.upgrade_qorin();
            conf.set_qorin_ver(running);
            config.write(nullptr, true);
            spdlog::info("QORIN running version upgrade done");
        } else if ((stored >> 16) > (running >> 16)) {
            spdlog::error("Detected config of newer Qorin version {}; the running Qorin version is {}; abort...",
                          qorin_version_string(stored), qorin_version_string(running));
            return no_configuration();
        }
    }
    // What a copy of the file's history may hold in sync is what the file held when last written.
    config.written_in_sync = in_sync_members(conf);
    spdlog::info("Config UUID: {}", config.uuid_str());
    return instance;
}

int QorinConfig::write_drives(const std::vector<MetaConfigDrive>* drives, bool force, const Durable& durable,
                              bool urgent) {
    const bool change = changed || force;
    const auto now = qorin_mono_now();
    // The file holds every change once a write with drives left nothing to write.
    const auto file_durable = [&] {
        if (durable && drives != nullptr && !changed) durable();
    };
    std::optional<InSyncMembers> in_sync;
    if (change) {
        const uint64_t epoch = conf.config_epoch() + 1;
        // The members lost since the last write are lost from this epoch on, in the file and in the
        // copies that follow it.
        in_sync = note_member_losses(conf, written_in_sync, epoch, [&](const std::set<std::string>& members,
                                                                       uint64_t since) {
            if (drives == nullptr || members.empty()) return false;
            return std::all_of(members.begin(), members.end(), [&](const std::string& guid) {
                const auto d = std::find_if(drives->begin(), drives->end(),
                                            [&guid](const MetaConfigDrive& view) { return view.guid == guid; });
                return d != drives->end() && copy_reaches(since, *d);
            });
        });
        conf.set_config_epoch(epoch);
        ++generation;
        changed = true;
        meta_rewrite_needed = false;
    } else if (!meta_rewrite_needed && (drives == nullptr || !copies_due(*drives, now, urgent))) {
        spdlog::trace("Config no need to apply, skip it");
        file_durable();
        return 0;
    }

    // With nothing changed and no header to rewrite the file holds this epoch already: only the
    // copies behind it are written again.
    const bool file = change || meta_rewrite_needed;
    if (file) {
        if (!conf.SerializeToString(&file_payload)) {
            spdlog::error("Failed to serialize config");
            return -EIO;
        }
        qorin_meta_config_hdr hdr;
        init_header(hdr, conf, file_payload);

        // The file first: the drives' copies never hold an epoch the file did not reach, so a copy of
        // the file's epoch holds the file's content, and a change the file could not take is on no drive.
        const std::string path = qorin_platform_path(QORIN_CONFIG_PATH);
        if (int rc = replace_config_file(path, {bytes_of(hdr), file_payload}); rc != 0) {
            // Stopped for a failure: the exit status is the write's error.
            qorin_stop_service(rc);
            // Still to be written: a later write that found nothing to do would call the change durable.
            return rc;
        }
        // The file holds every change up to here; what settling the copies changes (a drive taken out)
        // is left to the next write.
        changed = false;
        if (in_sync) {
            written_in_sync = std::move(*in_sync);
            ++generation;
        }
    }

    int result = 0;
    if (drives != nullptr) {
        if (file || !drive_copy || drive_copy_hdr.epoch != conf.config_epoch()) {
            // A new string: copies still out go on with the one they were given.
            auto copy = std::make_shared<std::string>();
            if (!serialize_drive_copy(conf, *copy)) {
                spdlog::error("Failed to serialize config");
                drive_copy.reset();
                result = -EIO;
            } else {
                init_header(drive_copy_hdr, conf, *copy);
                drive_copy = std::move(copy);
            }
        }
        if (result == 0) result = update_meta_config(*drives, drive_copy_hdr, drive_copy, change, now, urgent);
    }
    // A copy that failed and took its drive out leaves that loss, a change, to be written again.
    if (result < 0)
        changed = true;
    else
        meta_rewrite_needed = false;
    file_durable();
    return result;
}

std::optional<uint64_t> QorinConfig::copy_held(const std::string& guid, qrapi::PhysicalDriveType pd_type, uint32_t flags,
                                               qrapi::PhysicalDriveState state, uint64_t life) const {
    if (!meta_config_copy_eligible(pd_type, flags, state)) return std::nullopt;
    const auto held = copies_held.find(guid);
    if (held == copies_held.end() || held->second.life != life) return std::nullopt;
    return held->second.epoch;
}

bool QorinConfig::copy_reaches(uint64_t since, const MetaConfigDrive& d) const {
    const auto epoch = copy_held(d.guid, d.pd_type, d.flags, d.state, d.life);
    return epoch && *epoch >= since;
}

void QorinConfig::copy_landed(const std::string& guid, uint64_t life, uint64_t epoch) {
    const auto [held, fresh] = copies_held.try_emplace(guid, CopyHeld{epoch, life});
    if (!fresh && held->second.epoch == epoch && held->second.life == life) return;
    held->second = CopyHeld{epoch, life};
    ++generation;
}

void QorinConfig::copy_broken(const std::string& guid) {
    if (copies_held.erase(guid) != 0) ++generation;
}

QorinConfig::CopyCensus QorinConfig::copy_census(const std::vector<MetaConfigDrive>& drives) const {
    CopyCensus census;
    for (const MetaConfigDrive& d : drives) {
        // MD members and the members of a group in rescue are not in the list: a system of only such
        // drives keeps its configuration in the file alone.
        if (!meta_config_copy_eligible(d.pd_type, d.flags, d.state)) continue;
        census.kept = true;
        const auto epoch = copy_held(d.guid, d.pd_type, d.flags, d.state, d.life);
        if (epoch && (!census.newest || *epoch > *census.newest)) census.newest = epoch;
    }
    return census;
}

std::vector<QorinConfig::MemberLoss> QorinConfig::member_losses(uint64_t dg_uuid,
                                                                 const std::set<std::string>& in_sync_now,
                                                                 const CopyCensus& census) const {
    std::vector<MemberLoss> losses;
    // Not even the file holds these yet.
    if (const auto written = written_in_sync.find(dg_uuid); written != written_in_sync.end()) {
        for (const std::string& guid : written->second)
            if (in_sync_now.count(guid) == 0) losses.push_back(MemberLoss{guid, std::nullopt, false, false});
    }
    for (const auto& [id, dg] : conf.dg_map()) {
        if (dg.uuid() != dg_uuid || dg.type() == qrapi::DGT_LINUX_MD) continue;
        for (const auto& [guid, since] : dg.member_loss_epochs()) {
            if (in_sync_now.count(guid) != 0) continue;
            const bool recorded = census.records(since);
            losses.push_back(MemberLoss{guid, since, recorded, recorded && census.kept});
        }
    }
    return losses;
}

std::vector<std::string> QorinConfig::unrecorded_losses(uint64_t dg_uuid, const std::set<std::string>& in_sync_now,
                                                        const std::vector<MetaConfigDrive>& drives) const {
    std::vector<std::string> lost;
    for (MemberLoss& loss : member_losses(dg_uuid, in_sync_now, copy_census(drives)))
        if (!loss.recorded) lost.push_back(std::move(loss.guid));
    return lost;
}

void QorinConfig::copy_found(const std::string& guid, uint64_t life, uint64_t epoch, const qrapi::QorinConfig& copy) {
    std::lock_guard<std::mutex> g(found_mutex);
    ++generation;
    // A copy of an epoch the file never had comes from another history of the file: it holds nothing
    // of this one. It is still what a start without the file would read.
    if (epoch <= conf.config_epoch())
        copy_landed(guid, life, epoch);
    else
        copy_broken(guid);
    if (starting && (!newest_found || epoch > newest_found->epoch)) newest_found = FoundCopy{epoch, in_sync_members(copy)};
}

bool QorinConfig::note_losses_the_newest_copy_misses() {
    std::optional<FoundCopy> found;
    {
        std::lock_guard<std::mutex> g(found_mutex);
        found.swap(newest_found);
        starting = false;
    }
    if (!found) return false;
    bool noted = false;
    for (auto& [id, dg] : *conf.mutable_dg_map()) {
        const auto copy = found->in_sync.find(dg.uuid());
        if (copy == found->in_sync.end()) continue;
        const auto file = written_in_sync.find(dg.uuid());
        for (const std::string& guid : copy->second) {
            if (file != written_in_sync.end() && file->second.count(guid) != 0) continue;
            if (dg.member_loss_epochs().contains(guid)) continue;
            spdlog::warn("DG{}: the newest configuration copy found (epoch {}) holds {} in sync, the file (epoch {}) "
                         "does not: its loss waits for a copy to hold it",
                         id, found->epoch, guid, conf.config_epoch());
            (*dg.mutable_member_loss_epochs())[guid] = conf.config_epoch();
            noted = true;
        }
    }
    if (noted) {
        changed = true;
        ++generation;
    }
    return noted;
}

uint64_t QorinConfig::file_write_failures() { return s_file_failures.count; }

std::string QorinConfig::last_file_write_failure() { return s_file_failures.last; }

namespace {

// One write's copies, shared with the threads that write them: a copy that outlasts the write's
// wait finishes into it later, or into nothing once the configuration is gone.
struct CopyRound {
    std::mutex mutex;
    std::condition_variable finished;
    std::vector<std::optional<MetaConfigCopyResult>> results;  // per target, once its write returned
};

}  // namespace

struct QorinConfig::LateCopy {
    std::shared_ptr<CopyRound> round;
    size_t index = 0;
    int pd_id = -1;
    uint64_t epoch = 0;
    MetaConfigCopy copy;  // its life and what it rewrote; the write itself is the thread's

    std::optional<MetaConfigCopyResult> result() const {
        std::lock_guard<std::mutex> g(round->mutex);
        return round->results[index];
    }
};

QorinConfig::~QorinConfig() {
    // Copies still out end into nothing. A bounded wait lets those about to answer finish before the
    // daemon goes on to its end; one that hangs on is left to its thread, which logs nothing.
    const auto until = std::chrono::steady_clock::now() + COPY_END_WAIT;
    const auto wait = [until](const LateCopy& late) {
        std::unique_lock<std::mutex> g(late.round->mutex);
        late.round->finished.wait_until(g, until, [&late] { return late.round->results[late.index].has_value(); });
    };
    for (const auto& [guid, late] : late_copies) wait(*late);
    for (const auto& late : ended_copies) wait(*late);
}

size_t QorinConfig::copies_still_out() const {
    size_t out = 0;
    for (const auto& [guid, late] : late_copies) out += !late->result().has_value();
    for (const auto& late : ended_copies) out += !late->result().has_value();
    return out;
}

std::string QorinConfig::copies_missing() const {
    std::string out;
    for (const auto& [guid, failure] : copy_failures)
        out += fmt::format("{}PD{} {}", out.empty() ? "" : ", ", failure.pd_id, failure.rc);
    for (const auto& [guid, late] : late_copies)
        if (!late->result()) out += fmt::format("{}PD{} still being written", out.empty() ? "" : ", ", late->pd_id);
    return out;
}

std::string QorinConfig::copy_in_doubt(const MetaConfigDrive& drive) const {
    if (const auto late = late_copies.find(drive.guid); late != late_copies.end() && !late->second->result())
        return "its copy is still being written";
    if (const auto failed = copy_failures.find(drive.guid); failed != copy_failures.end())
        return fmt::format("its copy failed ({})", failed->second.rc);
    if (const auto held = copies_held.find(drive.guid); held != copies_held.end() && held->second.life != drive.life)
        return "it came back and its copy is not written yet";
    return "its copy is behind the file";
}

void QorinConfig::copy_failed(const MetaConfigDrive& drive, int rc) {
    auto [it, first] = copy_failures.try_emplace(drive.guid);
    CopyFailure& failure = it->second;
    failure.pause = first ? COPY_RETRY_PAUSE : std::min(failure.pause * 2, COPY_RETRY_PAUSE_MAX);
    failure.next_try = qorin_mono_now() + failure.pause;
    failure.life = drive.life;
    failure.pd_id = drive.pd_id;
    if (!first && failure.rc == rc) {
        spdlog::debug("Failed to update meta config: PD{} {}", drive.pd_id, rc);
        return;
    }
    failure.rc = rc;
    spdlog::error("Failed to update meta config: PD{} {}", drive.pd_id, rc);
}

bool QorinConfig::copy_paused(const MetaConfigDrive& drive, std::chrono::steady_clock::time_point now) const {
    const auto failure = copy_failures.find(drive.guid);
    return failure != copy_failures.end() && failure->second.life == drive.life && now < failure->second.next_try;
}

bool QorinConfig::copies_due(const std::vector<MetaConfigDrive>& drives, std::chrono::steady_clock::time_point now,
                             bool urgent) const {
    return std::any_of(drives.begin(), drives.end(), [&](const MetaConfigDrive& d) {
        return stale_copies.count(d.guid) != 0 && late_copies.count(d.guid) == 0 &&
               meta_config_copy_eligible(d.pd_type, d.flags, d.state) && (urgent || !copy_paused(d, now));
    });
}

bool QorinConfig::settle_late_copies(const std::vector<MetaConfigDrive>& drives) {
    const auto find = [&drives](const std::string& guid) {
        return std::find_if(drives.begin(), drives.end(), [&](const MetaConfigDrive& d) { return d.guid == guid; });
    };
    std::erase_if(ended_copies, [](const auto& late) { return late->result().has_value(); });
    bool settled = false;
    for (auto it = late_copies.begin(); it != late_copies.end();) {
        const std::shared_ptr<LateCopy> late = it->second;
        const std::optional<MetaConfigCopyResult> result = late->result();
        const auto drive = find(it->first);
        if (drive == drives.end() || drive->life != late->copy.life) {
            // Written for a life of the drive that is over: it says nothing of the drive now and sends
            // nothing more. A drive that came back is written again at once whatever it left there.
            spdlog::debug("PD{}: meta config copy of epoch {} for an ended life of the drive: {}", late->pd_id,
                          late->epoch, result ? std::to_string(result->rc) : "still out");
            if (drive != drives.end() && meta_config_copy_eligible(drive->pd_type, drive->flags, drive->state))
                stale_copies.insert(it->first);
            copy_broken(it->first);
            if (!result) ended_copies.push_back(late);
            it = late_copies.erase(it);
            continue;
        }
        if (!result) {
            ++it;
            continue;
        }
        settled = true;
        if (result->rc < 0) {
            copy_failed(*drive, result->rc);
        } else {
            spdlog::info("PD{}: meta config copy of epoch {} written late", late->pd_id, late->epoch);
            copy_landed(it->first, late->copy.life, late->epoch);
        }
        // A drive that still gets copies is written again when its copy failed or is of an older
        // epoch than the file.
        if (drive->settle_copy(late->copy, *result) && (result->rc < 0 || late->epoch != conf.config_epoch()))
            stale_copies.insert(it->first);
        it = late_copies.erase(it);
    }
    std::erase_if(stale_copies, [&](const std::string& guid) { return find(guid) == drives.end(); });
    std::erase_if(copy_failures, [&](const auto& failure) { return find(failure.first) == drives.end(); });
    if (std::erase_if(copies_held, [&](const auto& held) { return find(held.first) == drives.end(); }) != 0)
        ++generation;
    return settled;
}

int QorinConfig::update_meta_config(const std::vector<MetaConfigDrive>& drives, const qorin_meta_config_hdr& hdr,
                                    const std::shared_ptr<const std::string>& payload, bool all,
                                    std::chrono::steady_clock::time_point now, bool urgent) {
    std::vector<const MetaConfigDrive*> targets;
    for (const auto& drive : drives) {
        if (!meta_config_copy_eligible(drive.pd_type, drive.flags, drive.state)) {
            spdlog::debug("Skip update_meta_config due to PD state in {}",
                          PDStateToString(drive.state, (drive.flags & qrapi::PDF_COPY_DST) != 0));
            stale_copies.erase(drive.guid);
            copy_failures.erase(drive.guid);
            copy_broken(drive.guid);
            continue;
        }
        const bool behind = stale_copies.count(drive.guid) != 0;
        if (!all && (drive.transient_flags & qrapi::PDTF_REWRITE_HDR) == 0 && !behind) continue;
        // Its last copy is still being written: a second one could land before it.
        if (late_copies.count(drive.guid) != 0) {
            spdlog::debug("PD{}: meta config copy still being written, skipped", drive.pd_id);
            continue;
        }
        // A drive whose copy keeps failing is tried again at a growing pause, not at every write: a
        // change goes to it at once, and so does a retry while a member's loss waits for a copy.
        if (!all && behind && !urgent && copy_paused(drive, now)) continue;
        targets.push_back(&drive);
    }
    if (targets.empty()) return 0;
    // A larger copy would run into the allocation headers that follow it.
    if (payload->size() > QORIN_META_CONFIG_PAYLOAD_SPACE) {
        spdlog::error("Config of {} bytes exceeds the {} bytes of the metadata config area; not written to any PD",
                      payload->size(), QORIN_META_CONFIG_PAYLOAD_SPACE);
        return -EFBIG;
    }

    auto round = std::make_shared<CopyRound>();
    round->results.resize(targets.size());
    std::vector<MetaConfigCopy> copies;
    copies.reserve(targets.size());
    for (size_t i = 0; i < targets.size(); ++i) {
        copies.push_back(targets[i]->prepare_copy(hdr, payload));
        auto body = [round, i, write = copies.back().write] {
            const MetaConfigCopyResult result = write();
            std::lock_guard<std::mutex> g(round->mutex);
            round->results[i] = result;
            round->finished.notify_all();
        };
        RunThread(body).detach();
    }
    std::vector<std::optional<MetaConfigCopyResult>> results;
    {
        // A hung drive, not yet failed, keeps its copy's write for as long as it hangs: the file and
        // the others' copies make the change durable without it, and its old copy never outranks them.
        std::unique_lock<std::mutex> g(round->mutex);
        round->finished.wait_for(g, COPY_DURABLE_WAIT, [&] {
            return std::all_of(round->results.begin(), round->results.end(), [](const auto& r) { return r.has_value(); });
        });
        results = round->results;
    }

    int result = 0;
    size_t out = 0;
    std::string done, failed;
    for (size_t i = 0; i < targets.size(); ++i) {
        const MetaConfigDrive& drive = *targets[i];
        if (!results[i]) {
            ++out;
            // Until it answers, the drive may hold the old copy, the new one or a broken one.
            copy_broken(drive.guid);
            copies[i].write = nullptr;
            late_copies[drive.guid] =
                std::make_shared<LateCopy>(LateCopy{round, i, drive.pd_id, hdr.epoch, std::move(copies[i])});
            continue;
        }
        const MetaConfigCopyResult& r = *results[i];
        const bool stays = drive.settle_copy(copies[i], r);
        if (r.rc >= 0) {
            copy_landed(drive.guid, copies[i].life, hdr.epoch);
            done += fmt::format("PD{} ", drive.pd_id);
            stale_copies.erase(drive.guid);
            copy_failures.erase(drive.guid);
            continue;
        }
        // Refused before its first write to the copy's area (the header's, after any rewrite of the
        // metadata header), on a drive that stays in service, a copy leaves the one there as it was;
        // anything later may have left it broken.
        if (!stays || r.failed_at > (copies[i].refresh ? 1u : 0u)) copy_broken(drive.guid);
        if (stays) {
            // Like a hung drive's: another drive's copy holds the change without it, and it is written
            // again later, so that no one drive holds every loss's record back.
            copy_failed(drive, r.rc);
            stale_copies.insert(drive.guid);
        } else {
            // The drive was taken out: that is a change still to be written before anything is durable.
            failed += fmt::format("PD{} ", drive.pd_id);
            result = std::min(result, r.rc);
        }
    }
    if (out != 0)
        spdlog::warn("Meta config copies still being written after {} ms: {} drive(s)", COPY_DURABLE_WAIT.count(), out);
    if (!done.empty()) spdlog::debug("Updated meta config: {}", done);
    if (!failed.empty()) spdlog::error("Failed to update meta config: {}", failed);
    return result;
}

uint64_t QorinConfig::increase_config_epoch() {
    conf.set_config_epoch(conf.config_epoch() + 1);
    changed = true;
    return conf.config_epoch();
}

void QorinConfig::set_need_transform() {
    conf.set_need_transform(true);
    changed = true;
}

void QorinConfig::unset_need_transform() {
    conf.set_need_transform(false);
    changed = true;
}

std::string QorinConfig::uuid_str() const { return qorinutils::uuid_string(conf.uuid_low(), conf.uuid_high()); }
