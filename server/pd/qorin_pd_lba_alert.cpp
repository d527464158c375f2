// The drive's LBA-alert set: the ranges, in 4 KiB units, that the drive reported as potentially
// unrecoverable and that wait for a repair from redundancy, a wipe, or a journal wipe.
#include "server/pd/qorin_physical_drive.h"

#include <spdlog/spdlog.h>

#include <cerrno>

int QorinPhysicalDrive::handle_lba_alert(bool) { return -EOPNOTSUPP; }

std::string QorinPhysicalDrive::lba_ranges_text(const interval_set<unsigned long>& ranges) {
    std::string text = "[";
    for (const auto& [start, len] : ranges) {
        if (text.size() > 1) text += ",";
        text += std::to_string(start) + "~" + std::to_string(start + len) + "(" + std::to_string(len) + ")";
    }
    return text + "]";
}

int QorinPhysicalDrive::get_first_lba_alert_range(uint64_t& start, uint32_t& nlb) const {
    if (lba_alert_ranges.empty()) return -ENOENT;
    const auto first = lba_alert_ranges.first();
    start = first->first;
    nlb = static_cast<uint32_t>(first->second - 1);
    return 0;
}

void QorinPhysicalDrive::erase_lba_alert_range(uint64_t start, uint32_t nlb) {
    const uint64_t count = uint64_t{nlb} + 1;
    if (lba_alert_ranges.erase(start, count) != 0)
        spdlog::error("PD{}: LBA alert range {}~{} is not one range of the set, not erased", pdid_str, start,
                      start + count);
}

void QorinPhysicalDrive::check_journal_lba_alert(const interval_set<unsigned long>& journal_ranges) {
    interval_set<unsigned long> overlap;
    overlap.intersection_of(lba_alert_ranges, journal_ranges);
    if (overlap.empty()) return;
    lba_alert_ranges.subtract(overlap);
    set_need_wipe_journal();
    wipe_whole_journal = true;
}
