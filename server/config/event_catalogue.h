// The event-type catalogue: a JSON object from event key to {code, severity, messages by version,
// once_event, description}. Built in, and replaced as a whole by the localisation file
// /usr/share/qorin/l10n/en-us.json when that exists.
#pragma once

#include "qorinapi_public.pb.h"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

inline constexpr const char* QORIN_L10N_PATH = "/usr/share/qorin/l10n/en-us.json";

// What recording an event needs of its type: the newest message version and its template.
struct EventTypeContent {
    qrapi::EventSeverity severity = qrapi::EVS_ALL;
    uint64_t message_version = 0;
    std::string message;
    bool once_event = false;
};

// By event code; of two types with one code the one whose key sorts last.
using EventTypeMap = std::map<uint64_t, EventTypeContent>;
// By event key, every version of every type: what the API hands out.
using EventJsonMap = std::map<std::string, qrapi::EventJsonEntity>;

// The built-in catalogue: one compact JSON text, the types in code order.
std::string_view qorin_builtin_event_catalogue();

// Parses a catalogue text into both maps. False, with the parser's reason in `error` and both maps
// untouched, for invalid JSON, a missing member or one of the wrong type, a severity word other
// than the five, or a version name without digits or out of range.
bool parse_event_catalogue(std::string_view text, EventTypeMap& types, EventJsonMap& json, std::string& error);

// Loads the localisation file, or the built-in text when there is none. 0, or -1 (logged) when
// the file exists but cannot be read or the text does not parse.
int load_event_catalogue(EventTypeMap& types, EventJsonMap& json);
