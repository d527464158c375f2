// Configuration files of the 1.2 releases: the same message up to field 13, but the system uuid in
// fields 14 and 15, where the current layout keeps the controllers and the uuid's low half. Such a
// payload parses as the current message with a wrong uuid, so it is read again in its own layout.
#include "server/config/qorin_config.h"

#include <google/protobuf/unknown_field_set.h>
#include <spdlog/spdlog.h>

#include <climits>

bool QorinConfig::convert_v1_2_config(std::string_view payload) {
    qrapi::QorinConfigV12 old;
    if (payload.size() > INT_MAX || !old.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) {
        spdlog::error("Failed to parse config using v1.2 format");
        return false;
    }
    // Tables are replaced whole: a misread of the same payload must not leave entries behind.
    conf.mutable_pd_map()->swap(*old.mutable_pd_map());
    conf.mutable_pd_id_map()->swap(*old.mutable_pd_id_map());
    conf.mutable_dg_map()->swap(*old.mutable_dg_map());
    conf.mutable_target_map()->swap(*old.mutable_target_map());
    conf.mutable_hotspares()->swap(*old.mutable_hotspares());
    conf.mutable_pd_map_v3()->swap(*old.mutable_pd_map_v3());
    conf.mutable_exported_map()->swap(*old.mutable_exported_map());
    conf.mutable_led_conf()->Swap(old.mutable_led_conf());
    conf.mutable_sed_conf()->Swap(old.mutable_sed_conf());
    conf.mutable_cc_conf()->Swap(old.mutable_cc_conf());
    conf.set_config_ver(old.config_ver());
    conf.set_config_epoch(old.config_epoch());
    conf.set_uuid_low(old.uuid_low());
    conf.set_uuid_high(old.uuid_high());
    // The 1.2 uuid's low half, misread as the current layout, sits among the unknown fields; it
    // must not be written back with the converted message.
    conf.GetReflection()->MutableUnknownFields(&conf)->Clear();
    return true;
}
