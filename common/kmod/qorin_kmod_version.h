// The kernel-module version check that both daemons make before they rely on the module.
#pragma once

#include "common/kmod/qorin_handle.h"

#include <memory>

// Reads the module's version text and compares it with `version` (the daemon's own text, of the
// form major.minor.patch-build.g<commit><suffix>). Equal: 0, nothing logged. Carrying `commit` (the
// 8 hex digits of the daemon's commit id) as its own commit id, before its 4-character suffix or at
// its very end: a warning block and 0. Otherwise the error lines and -22. A failed request logs "Failed to get kernel module version" and returns its negative errno.
int qorin_os_check_kmod_ver(const std::shared_ptr<QorinHandle>& handle, const char* version, const char* commit);
