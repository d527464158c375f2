// Journal replay: the rebuild journal's transform range check, the transform block and the
// deallocation entries. Until they are built, a deallocation entry makes the journal unusable (the
// group resynchronises instead) and a rebuild-journal slot is replayed without the range check.
#include "server/dg/qorin_drive_group.h"

#include "server/dg/dg_journal_meta.h"

#include "common/base/parallel_runner.h"

#include <cerrno>

template <typename Meta>
int QorinDriveGroup::check_journal_transform_meta_integrity(JournalPDs&, const Meta&, uint32_t) {
    return 0;
}

int QorinDriveGroup::handle_journal_transform_entry(JournalPDs&, JournalBuffers&) { return 0; }

template <typename Meta>
int QorinDriveGroup::execute_journal_dsm_replay(JournalPDs&, const Meta&, JournalBuffers&, uint32_t) {
    return -ENOENT;
}

void QorinDriveGroup::_execute_dsm_replay(ParallelRunner& runner, const std::shared_ptr<QorinPhysicalDrive>&,
                                          const std::shared_ptr<uint8_t>&, uint64_t, uint32_t, bool, bool, uint32_t) {
    runner.run([] { return -ENOENT; });
}

template int QorinDriveGroup::check_journal_transform_meta_integrity<JournalMeta>(JournalPDs&, const JournalMeta&,
                                                                                  uint32_t);
template int QorinDriveGroup::check_journal_transform_meta_integrity<JournalMetaV1>(JournalPDs&, const JournalMetaV1&,
                                                                                    uint32_t);
template int QorinDriveGroup::execute_journal_dsm_replay<JournalMeta>(JournalPDs&, const JournalMeta&, JournalBuffers&,
                                                                      uint32_t);
template int QorinDriveGroup::execute_journal_dsm_replay<JournalMetaV1>(JournalPDs&, const JournalMetaV1&,
                                                                        JournalBuffers&, uint32_t);
