// The consistency-check state as clients see it: the stored settings with the exclusion list
// de-duplicated and ascending, the uuids of the excluded groups that exist, the next scheduled start,
// and the current tasks with only the sub-tasks of groups that exist, each carrying the group's
// current uuid. CCDescribe answers it as it is; the managed-resources snapshot converts it.
// Read under the service mutex; nothing is changed.
#pragma once

#include "qorinapi_public.pb.h"

class CCManager;
class QorinService;

void fill_cc_state(const QorinService& service, const CCManager& cc_mgr, qrapi::CCDescribeReply* out);
