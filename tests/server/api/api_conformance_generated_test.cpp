// Requests built by walking each request's descriptor and filling its fields from hostile value
// sets (fixed seed, a bounded number per RPC, ids that name nothing the service has), and bytes
// that do not decode at all, sent to the daemon's server with one online controller. Every answer
// must come, with OK or a code the RPC documents, and the daemon must go on serving.
#include "tests/server/api/conformance_fixture.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using Code = grpc::StatusCode;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// Besides OK, the codes each served RPC documents for a request (the common preconditions' UNAVAILABLE
// included where the RPC tests them). Per-item codes of batch replies are not statuses.
const std::map<std::string, std::set<Code>>& documented_codes() {
    using enum grpc::StatusCode;
    // Keyed by method name; an empty set means that OK is the one accepted answer. INTERNAL and
    // UNKNOWN are in no set, so a handler that lets an unexpected failure through fails the test.
    // The map is a function-local static because the test takes find() and end() from separate
    // calls, and the two iterators compare only when both come from the same map.
    static const std::map<std::string, std::set<Code>> codes = {
        {"Version", {}},
        {"Ping", {}},
        {"ServiceStatus", {}},
        {"ConfigEdit", {UNAVAILABLE, NOT_FOUND, INVALID_ARGUMENT}},
        {"ConfigDescribe", {UNAVAILABLE, NOT_FOUND}},
        {"ConfigDelete", {UNAVAILABLE, NOT_FOUND}},
        {"NVMeDriveList", {}},
        {"NVMeDriveListPath", {}},
        {"SCSIDriveList", {}},
        {"PhysicalDriveCreate", {UNAVAILABLE}},
        {"PhysicalDriveList", {UNAVAILABLE, NOT_FOUND}},
        {"PhysicalDriveListID", {UNAVAILABLE}},
        {"PhysicalDriveDescribe", {UNAVAILABLE, NOT_FOUND}},
        {"PhysicalDriveDelete", {UNAVAILABLE}},
        {"PhysicalDriveReplace", {UNAVAILABLE, NOT_FOUND, FAILED_PRECONDITION, ALREADY_EXISTS}},
        {"PhysicalDriveEdit", {UNAVAILABLE, NOT_FOUND, FAILED_PRECONDITION, INVALID_ARGUMENT}},
        {"HotspareExport", {UNAVAILABLE, NOT_FOUND, FAILED_PRECONDITION}},
        {"DriveGroupCreate", {UNAVAILABLE, RESOURCE_EXHAUSTED, NOT_FOUND, FAILED_PRECONDITION, INVALID_ARGUMENT}},
        {"DriveGroupEdit", {UNAVAILABLE, NOT_FOUND, FAILED_PRECONDITION, INVALID_ARGUMENT}},
        {"DriveGroupList", {UNAVAILABLE, NOT_FOUND}},
        {"DriveGroupListID", {UNAVAILABLE}},
        {"DriveGroupDescribe", {UNAVAILABLE, NOT_FOUND}},
        {"DriveGroupDelete", {UNAVAILABLE}},
        {"DGStartCopyback", {NOT_FOUND, FAILED_PRECONDITION}},
        {"DGStopCopyback", {NOT_FOUND, FAILED_PRECONDITION}},
        {"DriveGroupExport", {UNAVAILABLE, NOT_FOUND, FAILED_PRECONDITION}},
        {"VirtualDriveCreate",
         {UNAVAILABLE, NOT_FOUND, RESOURCE_EXHAUSTED, FAILED_PRECONDITION, INVALID_ARGUMENT, ALREADY_EXISTS}},
        {"VirtualDriveEdit", {UNAVAILABLE, NOT_FOUND, INVALID_ARGUMENT, FAILED_PRECONDITION}},
        {"VirtualDriveList", {UNAVAILABLE}},
        {"VirtualDriveListID", {UNAVAILABLE}},
        {"VirtualDriveDescribe", {UNAVAILABLE, NOT_FOUND}},
        {"VirtualDriveDelete", {UNAVAILABLE, NOT_FOUND}},
        {"NVMeoFTargetCreate", {UNAVAILABLE, ALREADY_EXISTS, RESOURCE_EXHAUSTED, INVALID_ARGUMENT}},
        {"NVMeoFTargetDelete", {UNAVAILABLE}},
        {"RemoteTargetConnect", {UNAVAILABLE, ALREADY_EXISTS, INVALID_ARGUMENT}},
        {"RemoteTargetDisconnect", {UNAVAILABLE}},
        {"RemoteTargetList", {UNAVAILABLE}},
        {"NVMeoFTargetExport", {UNAVAILABLE, NOT_FOUND, FAILED_PRECONDITION}},
        {"NVMeoFTargetUnexport", {UNAVAILABLE, NOT_FOUND, FAILED_PRECONDITION}},
        {"NVMeoFTargetList", {UNAVAILABLE}},
        {"NVMeoFTargetDescribe", {UNAVAILABLE, NOT_FOUND}},
        {"ControllerList", {}},
        {"ControllerEnable", {NOT_FOUND, FAILED_PRECONDITION}},
        {"ControllerDisable", {NOT_FOUND, FAILED_PRECONDITION}},
        {"ControllerReplace", {NOT_FOUND, FAILED_PRECONDITION}},
        {"ControllerDelete", {NOT_FOUND, FAILED_PRECONDITION}},
        {"ControllerDescribe", {NOT_FOUND}},
        {"MDDriveImport", {NOT_FOUND, FAILED_PRECONDITION}},
        {"EventList", {UNAVAILABLE}},
        {"EventDelete", {UNAVAILABLE}},
        {"EventJson", {}},
        {"CCSetScheduleMode", {UNAVAILABLE, INVALID_ARGUMENT}},
        {"CCSetPolicy", {UNAVAILABLE, INVALID_ARGUMENT}},
        {"CCSetExcludedDGs", {UNAVAILABLE, FAILED_PRECONDITION}},
        {"CCDescribe", {UNAVAILABLE}},
        {"CCStartManualTask", {UNAVAILABLE, FAILED_PRECONDITION, ALREADY_EXISTS, NOT_FOUND, INVALID_ARGUMENT}},
        {"CCStopCurrentTask", {UNAVAILABLE, NOT_FOUND}},
        {"ForeignDGScan", {UNAVAILABLE}},
        {"ForeignDGImport", {UNAVAILABLE, NOT_FOUND, FAILED_PRECONDITION, RESOURCE_EXHAUSTED}},
        {"ForeignHSScan", {UNAVAILABLE}},
        {"ForeignHSImport", {UNAVAILABLE, NOT_FOUND, FAILED_PRECONDITION}},
        {"MDDriveImportV2", {UNAVAILABLE, FAILED_PRECONDITION}},
        {"LogLevelSet", {UNAVAILABLE}},
        {"InjectPDError", {NOT_FOUND, FAILED_PRECONDITION}},
        {"PhysicalDriveDebugIOPauseOn", {FAILED_PRECONDITION, UNAVAILABLE, NOT_FOUND, INVALID_ARGUMENT}},
        {"PhysicalDriveDebugIOPauseOff", {FAILED_PRECONDITION, UNAVAILABLE, NOT_FOUND, INVALID_ARGUMENT}},
    };
    return codes;
}

// One random sequence runs through the whole pass, so a run repeats with the same standard
// library. Adding an RPC, a field or a value to a set shifts the draws that follow, and with them
// the requests of later RPCs.
constexpr unsigned SEED = 20261214;
constexpr int REQUESTS_PER_RPC = 24;
// The request itself is depth 0, so three levels of nested messages get filled and a fourth is
// never created. The bound also ends the recursion for a message type that contains itself.
constexpr int MAX_DEPTH = 3;

// Hostile values. Ids skip 1, the one controller's id, so that no request names something the
// service has; the strings hold no usable address, so nothing can be created either.
const std::vector<int64_t> SIGNED = {0,     -1,    2,    7,    8,    31,   32,        63,        1000,
                                     65535, 65536, INT32_MAX, INT32_MIN, -2147483647, 4095, 1023};
// These values all fit in 32 bits, because uint32 fields are filled from this list by a narrowing
// cast. The guard is in it so that some pause requests can get past the guard check, which an
// arbitrary number would hardly ever do.
const std::vector<uint64_t> UNSIGNED = {0,   2,     7,     10,    11,         31,          32,
                                        255, 256,   65535, 65536, 4294967295u, 0x51445050u /* pause guard */,
                                        1023};
// Each value lies above the 32-bit range, so these go to uint64 fields alone. A handler that cut
// 4294967296 or 1 << 40 down to 32 bits would see 0, and the two others would become 4294967295.
const std::vector<uint64_t> WIDE = {UINT64_MAX, UINT64_MAX / 2, 1ull << 40, 4294967296ull};
// Words the handlers may take as attributes or values stand beside paths, shell text and format
// directives, so random pairs can get past a check of the name and reach the check of the value.
// New entries must be valid UTF-8, and one with an embedded NUL needs its length given, as "a\0b"
// has.
const std::vector<std::string> STRINGS = {
    "",          std::string(4096, 'x'), "../",        "../../etc/passwd", "/dev/sda;reboot", "\x01\n\t\x1b[2J",
    "$(reboot)", "`id`",                 "none",       "global",           "hotspare",        "marker",
    "locating",  "start",                "stop",       "controller",       "-1",              "99999999999999999999",
    "sc",        "stripecache",          "stat",       "on",               "off",             "journal",
    "rescue_mode", "spdk_bdev",          "%s%n%x",     "0,1,2,3",          "nqn.2014-08.org.nvmexpress:x",
    "12:34:zz",  std::string("a\0b", 3), "sed_key",          "vwc",
};

// Fills a message of any type through reflection: fill() walks the fields, set() and add() write
// one value each, and both call fill() again for nested messages. The random engine is the only
// state, so the order of the calls decides what each request holds.
class RequestGenerator {
public:
    explicit RequestGenerator(unsigned seed) : random_(seed) {}

    // Expects a fresh message: nothing is cleared first, and repeated fields would grow on top of
    // what is there. Where fields share a oneof, the last one set is the one that remains.
    void fill(Message& message, int depth) {
        const auto* type = message.GetDescriptor();
        for (int i = 0; i < type->field_count(); ++i) {
            const FieldDescriptor* field = type->field(i);
            if (pick(3) == 0) continue;  // a third of the fields stay unset
            if (field->is_repeated()) {
                // A count of 0 leaves the field as empty as skipping it does, so a repeated field
                // ends up empty in 7 of 15 cases: 1/3 skipped, plus 2/3 times 1/5.
                const int n = count();
                // k is the index the new element will get; add() uses it to repeat the first value
                // and to cap nested messages.
                for (int k = 0; k < n; ++k) add(message, field, depth, k);
            } else {
                set(message, field, depth);
            }
        }
    }

private:
    // Uniform over 0 to n - 1. n must be at least 1, since 0 would wrap to the largest size_t.
    size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random_); }
    template <class T>
    const T& one(const std::vector<T>& values) {
        // Returns a reference into the list, which must not be empty. The lists passed in all have
        // static lifetime, so the reference stays valid.
        return values[pick(values.size())];
    }
    // Repeated fields: none, one, a duplicate pair, a few, or 1,000 entries.
    int count() {
        static const int counts[] = {0, 1, 2, 3, 1000};
        return counts[pick(5)];
    }
    // Half of the draws are numbers the enum declares, the other half come from a fixed list of
    // unlikely numbers, so handlers meet both known and unknown values.
    int enum_number(const FieldDescriptor* field) {
        const auto* type = field->enum_type();
        // Picks by position and then asks for the number, because declared enum numbers may have
        // gaps or not start at 0.
        if (pick(2) == 0) return type->value(static_cast<int>(pick(static_cast<size_t>(type->value_count()))))->number();
        static const std::vector<int64_t> out_of_range = {-1, 99, INT32_MAX, INT32_MIN};
        return static_cast<int>(one(out_of_range));
    }
    // Strings must be UTF-8 (the schema's classes refuse anything else); bytes fields get bytes that
    // are not.
    std::string text(const FieldDescriptor* field) {
        if (field->type() == FieldDescriptor::TYPE_BYTES && pick(4) == 0) return "\xff\xfe\x00\x80";
        return one(STRINGS);
    }
    // A quarter of the draws need more than 32 bits.
    uint64_t unsigned_value() { return pick(4) == 0 ? one(WIDE) : one(UNSIGNED); }

    // Reflection treats a setter of the wrong type as a fatal error, hence one case per C++ type.
    // Float and double fields fall to the default and stay unset; CPPTYPE_STRING covers both
    // string and bytes fields.
    void set(Message& message, const FieldDescriptor* field, int depth) {
        const auto* r = message.GetReflection();
        switch (field->cpp_type()) {
        case FieldDescriptor::CPPTYPE_INT32: r->SetInt32(&message, field, static_cast<int32_t>(one(SIGNED))); break;
        case FieldDescriptor::CPPTYPE_INT64:
            // SIGNED holds nothing beyond 32 bits, so the 64-bit extreme is mixed in here for a
            // quarter of the draws.
            r->SetInt64(&message, field, pick(4) == 0 ? INT64_MIN : one(SIGNED));
            break;
        case FieldDescriptor::CPPTYPE_UINT32: r->SetUInt32(&message, field, static_cast<uint32_t>(one(UNSIGNED))); break;
        case FieldDescriptor::CPPTYPE_UINT64: r->SetUInt64(&message, field, unsigned_value()); break;
        case FieldDescriptor::CPPTYPE_BOOL: r->SetBool(&message, field, pick(2) == 0); break;
        // SetEnumValue takes a plain number, where SetEnum would need a declared value's
        // descriptor and could not send an unknown one.
        case FieldDescriptor::CPPTYPE_ENUM: r->SetEnumValue(&message, field, enum_number(field)); break;
        case FieldDescriptor::CPPTYPE_STRING: r->SetString(&message, field, text(field)); break;
        case FieldDescriptor::CPPTYPE_MESSAGE:
            // MutableMessage marks the field as present even if fill() then sets nothing in it, so
            // handlers also meet empty submessages. At the depth limit it is not called and the
            // field stays absent.
            if (depth < MAX_DEPTH) fill(*r->MutableMessage(&message, field), depth + 1);
            break;
        default: break;
        }
    }
    // Appends exactly one element per call for scalar fields. That is why element 0 exists by the
    // time k is 1 and can be read back for the duplicate.
    void add(Message& message, const FieldDescriptor* field, int depth, int k) {
        const auto* r = message.GetReflection();
        // A duplicate pair repeats its first value.
        switch (field->cpp_type()) {
        case FieldDescriptor::CPPTYPE_INT32: r->AddInt32(&message, field, static_cast<int32_t>(one(SIGNED))); break;
        case FieldDescriptor::CPPTYPE_INT64: r->AddInt64(&message, field, one(SIGNED)); break;
        case FieldDescriptor::CPPTYPE_UINT32:
            // The second entry equals the first in longer lists too. With 1,000 entries drawn from
            // 14 values, repeated ids are certain anyway.
            r->AddUInt32(&message, field, k == 1 ? r->GetRepeatedUInt32(message, field, 0) : static_cast<uint32_t>(one(UNSIGNED)));
            break;
        case FieldDescriptor::CPPTYPE_UINT64: r->AddUInt64(&message, field, unsigned_value()); break;
        case FieldDescriptor::CPPTYPE_BOOL: r->AddBool(&message, field, pick(2) == 0); break;
        case FieldDescriptor::CPPTYPE_ENUM: r->AddEnumValue(&message, field, enum_number(field)); break;
        case FieldDescriptor::CPPTYPE_STRING:
            r->AddString(&message, field, k == 1 ? r->GetRepeatedString(message, field, 0) : text(field));
            break;
        // Map fields arrive here as well, since reflection shows a map as repeated entry messages;
        // fill() may leave an entry's key or value unset.
        case FieldDescriptor::CPPTYPE_MESSAGE:
            // Entries of messages and maps stay few: 1,000 nested messages say nothing more.
            if (depth < MAX_DEPTH && k < 3) fill(*r->AddMessage(&message, field), depth + 1);
            break;
        default: break;
        }
    }

    std::mt19937 random_;
};

// The logging levels LogLevelSet may change, put back after each of its calls so the rest of the
// pass logs as before.
class LoggingLevels {
public:
    // Takes the snapshot at construction, so the object must exist before the first LogLevelSet
    // call. Holding the logger by shared pointer keeps it alive even if the default logger is
    // replaced.
    LoggingLevels() : logger_(spdlog::default_logger()), level_(logger_->level()) {
        for (const auto& sink : logger_->sinks()) sinks_.push_back(sink->level());
    }
    void restore() {
        logger_->set_level(level_);
        // Sinks are matched by position; the second bound keeps the index valid if the logger has
        // fewer sinks by now.
        for (size_t i = 0; i < sinks_.size() && i < logger_->sinks().size(); ++i) logger_->sinks()[i]->set_level(sinks_[i]);
        // Reaches every registered logger, not just the default one, and gives them all the
        // default logger's saved level.
        spdlog::set_level(level_);
    }

private:
    std::shared_ptr<spdlog::logger> logger_;
    spdlog::level::level_enum level_;
    std::vector<spdlog::level::level_enum> sinks_;
};

class ConformanceGeneratedTest : public ConformanceTest {
protected:
    // With a controller online, requests get past the common preconditions and reach the handlers'
    // own checks.
    ConformanceGeneratedTest() : ConformanceTest(ServiceState::OneOnlineController) {}
};

TEST_F(ConformanceGeneratedTest, GeneratedRequestsAnswerDocumentedCodesAndTheDaemonKeepsServing) {
    RequestGenerator generator(SEED);
    LoggingLevels levels;
    {
        // Taken and released before any epoch is read. A write still pending from the setup would
        // otherwise move the epoch during the first refused request and be blamed on it.
        std::unique_lock lock(service->state_lock);  // what initialisation left unwritten
    }
    int sent = 0, rpcs = 0;
    for (const auto* method : ConformanceClient::methods()) {
        if (!served(method->name())) continue;  // not served yet: the front ends' list check names it
        auto documented = documented_codes().find(method->name());
        // A newly served RPC must get an entry in documented_codes(). The check has to stop the
        // test, because the iterator is dereferenced below.
        ASSERT_NE(documented, documented_codes().end()) << method->name();
        ++rpcs;
        for (int n = 0; n < REQUESTS_PER_RPC; ++n) {
            auto request = ConformanceClient::new_request(method);
            generator.fill(*request, 0);
            auto reply = ConformanceClient::new_reply(method);
            // Read again for each request, as an accepted one before it may have moved the epoch.
            const long long epoch = config_epoch();

            const grpc::Status status = client->call(method, *request, reply.get());
            ++sent;

            // Comes straight after the call, whatever it answered, so that the checks below
            // already log at the old levels.
            if (method->name() == "LogLevelSet") levels.restore();
            // The text is cut to 600 characters because one request may hold 1,000 entries or
            // strings of 4,096 characters.
            SCOPED_TRACE(method->name() + " " + request->ShortDebugString().substr(0, 600));
            EXPECT_TRUE(status.ok() || documented->second.count(status.error_code()) == 1)
                << status.error_code() << " \"" << status.error_message() << "\"";
            // Accepted requests may well store something, so only refusals are held to an
            // unchanged epoch.
            if (!status.ok()) {
                EXPECT_EQ(config_epoch(), epoch) << "a refused request wrote no configuration";
            }
            const std::string serving = still_serving();
            // Checked after each request and fatal, so the trace names the request that stopped
            // the daemon. A wrong status above is recorded and the pass goes on.
            ASSERT_EQ(serving, "");
        }
    }
    // With all 66 declared RPCs served this makes 1,584 requests.
    EXPECT_EQ(sent, rpcs * REQUESTS_PER_RPC);
}

// Bytes no request type decodes: gRPC answers INTERNAL itself before any handler runs, so nothing
// changes and the daemon keeps serving.
TEST_F(ConformanceGeneratedTest, UndecodableBytesReachNoHandlerOnAnyMethod) {
    // The payloads break the wire format itself, so they fail for every request type, whatever
    // fields it declares. Lengths are explicit because one payload contains a NUL.
    const std::vector<std::pair<const char*, std::string>> bytes = {
        {"truncated varint", std::string("\x08\x80", 2)},
        {"invalid wire type", std::string("\x0f\x00", 2)},
        {"group end without start", std::string("\x0c", 1)},
    };
    const long long epoch = config_epoch();
    const size_t events = event_count();
    // Two failed reads would compare equal at the end, so the starting value has to be a real
    // epoch.
    ASSERT_GE(epoch, 0);
    // There is no served() filter here: the answer comes before any handler, so it does not depend
    // on one being listed.
    for (const auto* method : ConformanceClient::methods()) {
        for (const auto& [name, payload] : bytes) {
            SCOPED_TRACE(ConformanceClient::path(method) + ": " + name);
            // The payload goes out as raw bytes, since no typed message could be made to serialise
            // to them.
            const grpc::Status status = client->call_bytes(ConformanceClient::path(method), payload, nullptr);
            EXPECT_EQ(status.error_code(), Code::INTERNAL) << status.error_message();
        }
    }
    EXPECT_EQ(config_epoch(), epoch);
    EXPECT_EQ(event_count(), events);
    EXPECT_EQ(still_serving(), "");
}

}  // namespace
