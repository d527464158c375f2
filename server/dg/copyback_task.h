// A copyback of a drive group: a member's data copied onto another drive, which then takes its place.
#pragma once

#include <memory>

class QorinPhysicalDrive;

struct CopybackTask {
    bool running = false;
    std::shared_ptr<QorinPhysicalDrive> src;
    std::shared_ptr<QorinPhysicalDrive> dst;
    bool spare = false;  // the destination is a hotspare
};
