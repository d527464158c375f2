/*
 * Writes and reads JSON values by running `pcs` on one cluster resource. Setting a value
 * serialises it into a key=text argument; getting one parses the resource's configuration,
 * searches it for the key and parses the text found there a second time. Failures come back as
 * negative errno values or as the command's own status.
 */
#include "common/domain/cluster_kv.h"

#include "common/base/command_runner.h"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <cerrno>

using nlohmann::json;

namespace {

// Excludes '=' above all, since the key is joined to its text with one; blanks and an empty key
// fail too.
bool is_valid_store_key(const std::string& key) {
    if (key.empty()) return false;
    for (unsigned char c : key) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == '.' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// Finds the stored text of `key` in the output of "pcs resource config --output=json": 0 with
// `text` set, -2 when absent, -22 when the store's own resource is not of the expected shape.
// Elements of other resources that look odd are skipped: they are none of the store's business.
int find_store_text(const json& doc, const std::string& key, const std::string*& text) {
    // On success `text` points into `doc`, so `doc` must stay alive and unchanged while the text
    // is used.
    if (!doc.is_object()) return -EINVAL;
    auto primitives = doc.find("primitives");
    if (primitives == doc.end()) return -ENOENT;
    if (!primitives->is_array()) return -EINVAL;
    for (const auto& primitive : *primitives) {
        if (!primitive.is_object()) continue;
        auto id = primitive.find("id");
        if (id == primitive.end() || !id->is_string() || id->get_ref<const std::string&>() != QORIN_PCS_STORE_RESOURCE)
            continue;
        auto metas = primitive.find("meta_attributes");
        if (metas == primitive.end()) continue;
        if (!metas->is_array()) return -EINVAL;
        if (metas->empty()) continue;
        // Only the first attribute set is searched; later sets of the resource are ignored.
        const json& meta = metas->front();
        if (!meta.is_object()) return -EINVAL;
        auto pairs = meta.find("nvpairs");
        if (pairs == meta.end()) continue;
        if (!pairs->is_array()) return -EINVAL;
        for (const auto& pair : *pairs) {
            // Pairs are checked in order up to the match: a malformed one ahead of the key gives
            // -22, one behind it goes unnoticed.
            if (!pair.is_object()) return -EINVAL;
            auto name = pair.find("name");
            if (name == pair.end() || !name->is_string()) return -EINVAL;
            if (name->get_ref<const std::string&>() != key) continue;
            auto value = pair.find("value");
            if (value == pair.end() || !value->is_string()) return -EINVAL;
            text = &value->get_ref<const std::string&>();
            return 0;
        }
    }
    return -ENOENT;
}

}  // namespace

int qorin_os_pcs_store_set(std::string key, json value) {
    if (!is_valid_store_key(key)) {
        spdlog::error("invalid pcs store key '{}'", key);
        return -EINVAL;
    }
    std::string text;
    try {
        // dump() throws when a string in the value is not valid UTF-8.
        text = value.dump();
    } catch (const json::exception& e) {
        spdlog::error("failed to serialise pcs store value of {}: {}", key, e.what());
        return -EINVAL;
    }
    std::string out;
    // Key "a" with the value {"x":1} becomes the single argument a={"x":1}, so quotes and blanks
    // in the JSON need no escaping.
    return qorin_os_run_command({"pcs", "resource", "update", QORIN_PCS_STORE_RESOURCE, "meta", key + "=" + text},
                                out);
}

int qorin_os_pcs_store_get(std::string key, json& value) {
    std::string out;
    int rc = qorin_os_run_command({"pcs", "resource", "config", QORIN_PCS_STORE_RESOURCE, "--output=json"}, out);
    if (rc != 0) return rc;
    // With exceptions turned off, bad input yields a discarded value, which the next test catches.
    json doc = json::parse(out, nullptr, false);
    if (doc.is_discarded()) {
        spdlog::error("failed to parse pcs store config: {}", out);
        return -EINVAL;
    }
    const std::string* text = nullptr;
    rc = find_store_text(doc, key, text);
    // An absent key returns -2 without an error line; only a wrong shape is logged.
    if (rc == -EINVAL) spdlog::error("failed to parse pcs store config: {}", out);
    if (rc != 0) return rc;
    json parsed = json::parse(*text, nullptr, false);
    if (parsed.is_discarded()) {
        spdlog::error("failed to parse pcs store value of {}: {}", key, *text);
        return -EINVAL;
    }
    // Assigned only after the last check, which leaves the caller's value alone on every failure.
    value = std::move(parsed);
    return 0;
}
