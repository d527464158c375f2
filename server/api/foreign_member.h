// The test of one member of a drive group that the import and the export share: the export refuses
// a group whose import this test would refuse, so that no export leaves a group that no import can
// take back.
#pragma once

#include "qorinapi_private.pb.h"
#include "qorinapi_public.pb.h"

#include <ostream>
#include <string>

class QorinPhysicalDrive;

// Whether member `guid` can come back into its group as far as the drive and its record go: a drive
// of that GUID here (`pd`, null when there is none) in a working state (`state`: the drive's state
// when the import looks at it), with one record in `conf` (the configuration the group comes from)
// that is not marked offline, bad or degraded. Otherwise false with the import's one reason line,
// ending in a line feed, appended to `line`.
bool is_importable_member(const std::string& guid, const QorinPhysicalDrive* pd, qrapi::PhysicalDriveState state,
                          const qrapi::QorinConfig& conf, std::ostream& line);
