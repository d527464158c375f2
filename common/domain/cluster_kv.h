// A small key-value store kept in the meta attributes of the Pacemaker resource "qorin-kv", read and
// written through `pcs`. The resource must already exist in the cluster configuration; the store
// adds no locking across threads or hosts.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>

inline constexpr const char* QORIN_PCS_STORE_RESOURCE = "qorin-kv";

// Stores `value` as compact JSON text under `key`. Keys are limited to [A-Za-z0-9_.-] (-22
// otherwise); the value travels as one command argument, never through a shell. Result: the raw
// status of `pcs`, -errno when it cannot be started, -22 for a value that cannot be serialised.
int qorin_os_pcs_store_set(std::string key, nlohmann::json value);

// Replaces `value` with the value stored under `key`. Result: 0; -2 when the key is absent; -22 when
// the `pcs` output or the stored text is not JSON of the expected shape; the raw status of a failed
// `pcs`; -errno when it cannot be started. `value` is untouched on failure.
int qorin_os_pcs_store_get(std::string key, nlohmann::json& value);
