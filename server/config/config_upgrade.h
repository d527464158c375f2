// What the upgrade of old configuration layouts needs of areas built on this one. The chain
// re-identifies the drives of layouts below 3 against the host's NVMe subsystems, after connecting
// the remote NVMe-oF targets they may sit behind; both services belong to areas that depend on the
// configuration, so they reach it through these two seams.
#pragma once

#include "qorinapi_public.pb.h"

#include <functional>
#include <memory>
#include <string>

struct NVMeRoot;

// The old file of the Linux MD drive groups, migrated into the configuration once.
inline constexpr const char* DEPRECATED_QORIN_MD_CONFIG = "/etc/qorin/qorin_md.conf";

// Resolves a drive GUID to its device path and type against a scan (the drives' own lookup):
// 0, or a negative errno when no device has it.
using PdGuidResolver = int (*)(const std::string& guid, std::string& path, qrapi::PhysicalDriveType& type,
                               NVMeRoot* root);
// Installs the resolver; the physical-drive area installs its own when it is linked. Without one,
// a configuration that needs its drives re-identified cannot be upgraded.
void qorin_set_pd_guid_resolver(PdGuidResolver resolver);

// Connects one remote target and asks it for its controllers (discovery and connect; the result is
// not used), as the host of the configuration's uuid text `host_uuid`. The returned holder keeps the connections for as long as it lives: releasing it
// disconnects them again. Empty: nothing is connected.
using UpgradeTargetConnector = std::function<std::shared_ptr<void>(const qrapi::NVMeoFTarget& target, const std::string& host_uuid)>;
// Installs the connector; an empty one brings back the default, which connects nothing and says so.
void qorin_set_upgrade_target_connector(UpgradeTargetConnector connector);
