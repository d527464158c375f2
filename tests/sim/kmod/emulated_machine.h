// A temporary machine root with the stand-in's emulated NVMe drives started in it, for tests that
// run the drives in their own process. The drives stop before the root goes.
#pragma once

#include "sim/kmod/drives/emulated_nvme_drives.h"
#include "tests/support/temp_root.h"

#include <memory>

class EmulatedMachine {
public:
    // `config.root` is set to the temporary root; start() gives the drives' start result.
    explicit EmulatedMachine(EmulatedDrivesConfig config) {
        config.root = root.path();
        drives = std::make_unique<EmulatedNvmeDrives>(std::move(config));
    }
    int start() { return root.path().empty() ? -1 : drives->start(); }

    TempPlatformRoot root;
    std::unique_ptr<EmulatedNvmeDrives> drives;
};
