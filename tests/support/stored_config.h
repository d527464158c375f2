// The configuration file of a machine as the management daemon last wrote it: the stored message
// after its header, as the daemon reads it at its next start.
#pragma once

#include "server/config/metadata_headers.h"
#include "server/config/qorin_config.h"

#include "qorinapi_private.pb.h"

#include <fstream>
#include <iterator>
#include <string>

// False when the file under `root` cannot be read or holds no message; `raw`, when given, gets the
// whole file.
inline bool read_stored_config(const std::string& root, qrapi::QorinConfig* out, std::string* raw = nullptr) {
    std::ifstream file(root + QORIN_CONFIG_PATH, std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (raw) *raw = content;
    out->Clear();
    return content.size() > sizeof(qorin_meta_config_hdr) &&
           out->ParseFromString(content.substr(sizeof(qorin_meta_config_hdr)));
}
