// One look at every drive group's member losses against the configuration copies the drives hold
// now (QorinConfig::member_losses): the losses a start without the configuration file could miss.
// The look is drawn again only once something it is drawn from changed (the configuration's copies
// and losses, a drive's kind, flags, state, life or group, a group's members and their states), so
// the steps of a commit that all ask share one look, and an idle pass draws none.
#pragma once

#include "server/config/qorin_config.h"
#include "server/dg/qorin_drive_group.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class QorinPhysicalDrive;

class LossLook {
public:
    using DGMap = std::map<int32_t, std::shared_ptr<QorinDriveGroup>>;
    struct Group {
        std::vector<QorinConfig::MemberLoss> losses;
        std::vector<std::string> unrecorded;  // the GUIDs of the losses no copy holds
    };
    // A drive whose copy counts, and the epoch it holds for certain. The look does not keep a drive:
    // one that went is gone.
    struct Copy {
        std::weak_ptr<QorinPhysicalDrive> pd;
        uint64_t epoch = 0;
    };
    using Copies = std::vector<Copy>;
    // Whether a drive keeps a configuration copy (the service's rule).
    using KeepsCopy = std::function<bool(const QorinPhysicalDrive&)>;

    // Brings the look up to date with `config`, the drives `pds` and the groups `dgs`; draws it again
    // only when one of them changed since the last look.
    void refresh(const QorinConfig& config, const PDMap& pds, const DGMap& dgs, const KeepsCopy& keeps_copy);
    // Group `dg_id`'s losses; none for a group the look does not know.
    const Group& group(int32_t dg_id) const;
    const QorinConfig::CopyCensus& census() const { return census_; }
    // The drives whose copies count, in GUID order; shared, so that an earlier look's stays as it was.
    const std::shared_ptr<const Copies>& copies() const { return copies_; }
    // How many times the look was asked for, and how many of those drew it.
    uint64_t asks() const { return asks_; }
    uint64_t draws() const { return draws_; }

private:
    // What the look is drawn from, word by word; a look whose key is unchanged is still true.
    void build_key(std::vector<uint64_t>& key, const QorinConfig& config, const PDMap& pds, const DGMap& dgs,
                   const KeepsCopy& keeps_copy) const;

    std::vector<uint64_t> key_;
    std::vector<uint64_t> scratch_;
    bool drawn_ = false;
    QorinConfig::CopyCensus census_;
    std::shared_ptr<const Copies> copies_ = std::make_shared<const Copies>();
    std::map<int32_t, Group> groups_;
    uint64_t asks_ = 0;
    uint64_t draws_ = 0;
};
