// The schema as compiled must be exactly the one the stored formats and peers rely on: every type
// in its file, every field's number, name, type, label, oneof and map, every enum value, every
// reserved number and every RPC.
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "qorinapi_async.pb.h"
#include "qorinapi_async_service.pb.h"
#include "qorinapi_private.pb.h"
#include "qorinapi_private_service.pb.h"
#include "qorinapi_public.pb.h"
#include "qorinapi_public_service.pb.h"
#include "qorincore.pb.h"
#include "tests/proto/schema_table.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using namespace schema_table;

// Static libraries link only what is referenced: pin every schema file into the generated pool.
const void* volatile g_linked_files[] = {
    &descriptor_table_qorinapi_5fpublic_2eproto,         &descriptor_table_qorinapi_5fprivate_2eproto,
    &descriptor_table_qorinapi_5fasync_2eproto,          &descriptor_table_qorincore_2eproto,
    &descriptor_table_qorinapi_5fpublic_5fservice_2eproto, &descriptor_table_qorinapi_5fprivate_5fservice_2eproto,
    &descriptor_table_qorinapi_5fasync_5fservice_2eproto,
};

// Lookups by name go through this function, so the reference to g_linked_files is made wherever
// the generated pool is used.
const DescriptorPool* pool() {
    (void)g_linked_files;
    return DescriptorPool::generated_pool();
}

// EXPECT records a failure but does not return, so a missing file still comes back as null and the
// caller has to deal with it.
const FileDescriptor* file(const std::string& name) {
    const FileDescriptor* f = pool()->FindFileByName(name);
    EXPECT_NE(f, nullptr) << name;
    return f;
}

// Spells a field's type the way the table does: a scalar by its proto keyword, a message or enum
// by its full name, and a map as, for example, map<uint64,string>. The map test has to come first,
// because a map field is itself a message field whose type is a generated entry message; without
// it the entry's name would be returned.
std::string type_text(const FieldDescriptor* f) {
    if (f->is_map()) {
        return "map<" + type_text(f->message_type()->map_key()) + "," + type_text(f->message_type()->map_value()) +
               ">";
    }
    if (f->type() == FieldDescriptor::TYPE_MESSAGE) return f->message_type()->full_name();
    if (f->type() == FieldDescriptor::TYPE_ENUM) return f->enum_type()->full_name();
    return f->type_name();
}

Label label_of(const FieldDescriptor* f) {
    // A map field also reports is_repeated, so testing for repeated first would label every map
    // kRepeated.
    if (f->is_map()) return kMap;
    return f->is_repeated() ? kRepeated : kSingular;
}

// All message types of a file, nested ones included, without map entries.
void collect_messages(const Descriptor* d, std::set<std::string>& out) {
    // The compiler adds a nested entry message for each map field. Nobody declares those in the
    // schema, so they are left out of the set that is compared with the table.
    if (d->options().map_entry()) return;
    out.insert(d->full_name());
    for (int i = 0; i < d->nested_type_count(); ++i) collect_messages(d->nested_type(i), out);
}

// The type test and the service count walk this list, so a new schema file is covered by them only
// once it is named here.
const char* const kFiles[] = {"qorinapi_public.proto",         "qorinapi_private.proto",
                              "qorinapi_async.proto",          "qorincore.proto",
                              "qorinapi_public_service.proto", "qorinapi_private_service.proto",
                              "qorinapi_async_service.proto"};

// Compares whole sets for each file, so a type that is missing, extra or moved to another file
// shows up as a difference.
TEST(SchemaTable, EveryTypeIsInItsFileAndNoOther) {
    std::map<std::string, std::set<std::string>> want_messages, want_enums;
    // Splits the rows by kind and groups them by file. A file without rows of a kind later gets an
    // empty set from operator[], which means it must declare nothing of that kind.
    for (const auto& row : kTypes) (row.is_enum ? want_enums : want_messages)[row.file].insert(row.name);
    for (const char* name : kFiles) {
        const FileDescriptor* f = file(name);
        ASSERT_NE(f, nullptr);
        std::set<std::string> messages, enums;
        for (int i = 0; i < f->message_type_count(); ++i) collect_messages(f->message_type(i), messages);
        for (int i = 0; i < f->enum_type_count(); ++i) enums.insert(f->enum_type(i)->full_name());
        EXPECT_EQ(messages, want_messages[name]) << name;
        EXPECT_EQ(enums, want_enums[name]) << name;
    }
}

// Works in two passes. The first takes each table row and checks the field it names; the second
// compares field counts, which catches a field added to the schema without a row.
TEST(SchemaTable, EveryFieldAsTabled) {
    std::map<std::string, int> counts;
    for (const auto& row : kFields) {
        SCOPED_TRACE(std::string(row.message) + "." + row.name);
        const Descriptor* d = pool()->FindMessageTypeByName(row.message);
        ASSERT_NE(d, nullptr);
        // Looks up by number because the number identifies a field on the wire. A renamed field is
        // then reported as a wrong name and a renumbered one as a missing number.
        const FieldDescriptor* f = d->FindFieldByNumber(row.number);
        ASSERT_NE(f, nullptr) << "no field number " << row.number;
        EXPECT_EQ(f->name(), row.name);
        EXPECT_EQ(type_text(f), row.type);
        EXPECT_EQ(label_of(f), row.label);
        // real_containing_oneof skips the synthetic oneof that the compiler makes for a proto3
        // optional field. It is null for a field outside a oneof, and the table writes that as an
        // empty string.
        EXPECT_EQ(f->real_containing_oneof() ? f->real_containing_oneof()->name() : "", row.oneof);
        // In proto3, presence is tracked for singular message fields, for oneof members and for
        // fields marked optional. With the first two excluded, what is left is an optional scalar
        // or enum.
        EXPECT_FALSE(f->has_presence() && !f->real_containing_oneof() && f->type() != FieldDescriptor::TYPE_MESSAGE)
            << "no proto3 optional in this schema";
        ++counts[row.message];
    }
    // Walks the types and not the counts, so a message with no field rows is checked too: its
    // count reads as 0 and it must have no fields.
    for (const auto& row : kTypes) {
        if (row.is_enum) continue;
        const Descriptor* d = pool()->FindMessageTypeByName(row.name);
        ASSERT_NE(d, nullptr) << row.name;
        EXPECT_EQ(d->field_count(), counts[row.name]) << row.name << " has fields the table does not list";
    }
}

// The same two passes as for fields: each row must find its value with the right number, then the
// totals must agree so that no value is left out of the table.
TEST(SchemaTable, EveryEnumValueAsTabled) {
    std::map<std::string, int> counts;
    for (const auto& row : kEnumValues) {
        const EnumDescriptor* e = pool()->FindEnumTypeByName(row.en);
        ASSERT_NE(e, nullptr) << row.en;
        const auto* v = e->FindValueByName(row.value);
        ASSERT_NE(v, nullptr) << row.en << "." << row.value;
        EXPECT_EQ(v->number(), row.number) << row.value;
        ++counts[row.en];
    }
    // An enum with no rows at all fails here, because its count is 0 while a proto3 enum has at
    // least its zero value.
    for (const auto& row : kTypes) {
        if (!row.is_enum) continue;
        const EnumDescriptor* e = pool()->FindEnumTypeByName(row.name);
        ASSERT_NE(e, nullptr) << row.name;
        EXPECT_EQ(e->value_count(), counts[row.name]) << row.name << " has values the table does not list";
    }
}

// Expands the reserved ranges into single numbers and compares them with the table as a set, so it
// does not matter whether the schema writes 5, 6 or 5 to 6. A type without rows must reserve
// nothing.
TEST(SchemaTable, ReservedNumbersExactly) {
    std::map<std::string, std::set<int>> want;
    for (const auto& row : kReserved) want[row.type].insert(row.number);
    for (const auto& row : kTypes) {
        std::set<int> got;
        if (row.is_enum) {
            const EnumDescriptor* e = pool()->FindEnumTypeByName(row.name);
            ASSERT_NE(e, nullptr);
            // Enum ranges include their end, so a lone reserved 5 is stored as start 5, end 5, and
            // the inner loop needs <= to collect it.
            for (int i = 0; i < e->reserved_range_count(); ++i)
                for (int n = e->reserved_range(i)->start; n <= e->reserved_range(i)->end; ++n) got.insert(n);
            EXPECT_EQ(e->reserved_name_count(), 0) << row.name;
        } else {
            const Descriptor* d = pool()->FindMessageTypeByName(row.name);
            ASSERT_NE(d, nullptr);
            // Message ranges exclude their end, unlike those of enums: a lone reserved 5 is stored
            // as start 5, end 6. Using <= here would add 6 to the set.
            for (int i = 0; i < d->reserved_range_count(); ++i)
                for (int n = d->reserved_range(i)->start; n < d->reserved_range(i)->end; ++n) got.insert(n);
            // Reserved names are not in the table, so the schema may reserve by number only; the
            // enum branch holds to the same rule.
            EXPECT_EQ(d->reserved_name_count(), 0) << row.name;
        }
        EXPECT_EQ(got, want[row.name]) << row.name;
    }
}

// Finds each RPC by its position in the service and then compares the name, so swapping two
// methods fails even though both still exist.
TEST(SchemaTable, EveryRpcInOrder) {
    std::map<std::string, int> counts;
    for (const auto& row : kRpcs) {
        SCOPED_TRACE(std::string(row.service) + "/" + row.rpc);
        const auto* s = pool()->FindServiceByName(row.service);
        ASSERT_NE(s, nullptr);
        // Table indexes start at 1 and descriptor indexes at 0. This must stop the test, since
        // method() may not be called with an index past the end.
        ASSERT_LT(row.index - 1, s->method_count());
        const auto* m = s->method(row.index - 1);
        EXPECT_EQ(m->name(), row.rpc);
        EXPECT_EQ(m->input_type()->full_name(), row.request);
        EXPECT_EQ(m->output_type()->full_name(), row.reply);
        EXPECT_EQ(m->server_streaming(), row.server_streaming);
        // The table has no column for client streaming because no RPC uses it; one that did would
        // fail here.
        EXPECT_FALSE(m->client_streaming());
        ++counts[row.service];
    }
    // Names the file each service must live in. Together with the total below it also shows that
    // the listed files declare no further service.
    const std::map<std::string, std::string> service_files = {
        {"qrapi.QorinAPIPublic", "qorinapi_public_service.proto"},
        {"qrapi.QorinAPIPrivate", "qorinapi_private_service.proto"},
        {"qrapi.QorinAsyncAPI", "qorinapi_async_service.proto"},
        {"qrcore.QorinCoreRPC", "qorincore.proto"},
    };
    int services = 0;
    for (const char* name : kFiles) services += file(name)->service_count();
    EXPECT_EQ(services, 4);
    for (const auto& [service, file_name] : service_files) {
        const auto* s = pool()->FindServiceByName(service);
        ASSERT_NE(s, nullptr) << service;
        EXPECT_EQ(s->file()->name(), file_name);
        // Each row was matched to a method above, so an equal count means that no method lacks a
        // row.
        EXPECT_EQ(s->method_count(), counts[service]) << service;
    }
}

// Imports are compared as ordered lists, so a reordered import fails as well as a missing one or
// one that gained or lost its public mark.
TEST(SchemaFiles, PackagesImportsAndOptions) {
    struct FileRow {
        const char* name;
        const char* package;
        std::vector<std::string> imports;  // "public " marks a public import
        const char* go_package;            // empty: the option is absent
    };
    const FileRow rows[] = {
        {"qorinapi_public.proto", "qrapi", {}, "qorinctl/internal/qrapi"},
        {"qorinapi_private.proto", "qrapi", {"qorinapi_public.proto"}, "qorinctl/internal/qrapi"},
        {"qorinapi_async.proto", "qrapi", {"qorinapi_public.proto"}, "internal/proto"},
        {"qorincore.proto", "qrcore", {"public qorinapi_public.proto", "public qorinapi_private.proto"}, ""},
        {"qorinapi_public_service.proto", "qrapi", {"public qorinapi_public.proto"}, "qorinctl/internal/qrapi"},
        {"qorinapi_private_service.proto",
         "qrapi",
         {"public qorinapi_public.proto", "public qorinapi_private.proto"},
         "qorinctl/internal/qrapi"},
        {"qorinapi_async_service.proto", "qrapi", {"qorinapi_async.proto", "qorinapi_public.proto"}, "internal/proto"},
    };
    for (const auto& row : rows) {
        const FileDescriptor* f = file(row.name);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->syntax(), FileDescriptor::SYNTAX_PROTO3) << row.name;
        EXPECT_EQ(f->package(), row.package) << row.name;
        std::vector<std::string> imports;
        for (int i = 0; i < f->dependency_count(); ++i) {
            bool is_public = false;
            // Public imports are a subset of all imports. The pool keeps one descriptor per file,
            // so comparing pointers is enough to tell whether import i is among them.
            for (int j = 0; j < f->public_dependency_count(); ++j) is_public |= f->public_dependency(j) == f->dependency(i);
            imports.push_back((is_public ? "public " : "") + f->dependency(i)->name());
        }
        EXPECT_EQ(imports, row.imports) << row.name;
        EXPECT_EQ(f->options().go_package(), row.go_package) << row.name;
        // An absent go_package reads as an empty string, the same as one set to empty. The
        // presence check tells the two apart: for qorincore.proto the option must not be set at
        // all.
        EXPECT_EQ(f->options().has_go_package(), row.go_package[0] != '\0') << row.name;
    }
}

// The files declare their types in a fixed order: the enums of the two shared files, the core
// messages, and the stored drive, group and virtual-drive records. A reorder shows up here.
TEST(SchemaFiles, DeclarationOrder) {
    // Returns the top-level enum names in declared order. When the file is not found the list
    // stays empty, so the comparison fails instead of reading through null.
    auto enum_names = [](const char* name) {
        std::vector<std::string> out;
        const FileDescriptor* f = file(name);
        for (int i = 0; f && i < f->enum_type_count(); ++i) out.push_back(f->enum_type(i)->name());
        return out;
    };
    // A full list is compared, so inserting an enum in the middle fails just like a reorder; a new
    // enum has to be added here at its declared place.
    EXPECT_EQ(enum_names("qorinapi_public.proto"),
              (std::vector<std::string>{"ConfigType", "LedType", "LedState", "LedPattern", "EnableStatus",
                                        "PhysicalDriveState", "PhysicalDriveType", "PhysicalDriveSedInitType",
                                        "PhysicalDriveMarker", "DriveGroupMode", "DriveGroupState", "RebuildSpeed",
                                        "DriveGroupJournalMode", "DriveGroupType", "DriveGroupInitType",
                                        "StripeCacheState", "ControllerState", "ThrottleReason", "EventSeverity",
                                        "GdevEventType", "CCScheduleMode", "CCPolicy"}));
    EXPECT_EQ(enum_names("qorinapi_private.proto"),
              (std::vector<std::string>{"ControllerFlag", "ControllerTransientFlag", "DriveGroupFlag",
                                        "DriveGroupTransientFlag", "RebuildTypeBits", "PhysicalDriveOccurredEvent",
                                        "PhysicalDriveTransientFlag", "PhysicalDriveFlag", "LBAAlertStage",
                                        "QorinMetaType", "PDErrInjFilterBits", "VirtualDriveFlag",
                                        "VirtualDriveTransientFlag"}));
    EXPECT_EQ(enum_names("qorincore.proto"), (std::vector<std::string>{"TransformType", "KernLauncherState"}));

    std::vector<std::string> core;
    const FileDescriptor* f = file("qorincore.proto");
    for (int i = 0; f && i < f->message_type_count(); ++i) core.push_back(f->message_type(i)->name());
    EXPECT_EQ(core, (std::vector<std::string>{"CoreVoid", "CorePDInfo", "CoreDGInfo", "CoreResumeInfo", "HandShakeRes",
                                              "GdevCreateReq", "GdevCreateRes", "GdevRebuildStatus",
                                              "GdevFetchStatusRes", "GdevNsTblSetupReq", "GdevNsTblClearReq",
                                              "GdevLegacyOffSetupReq", "GdevLegacyOffClearReq", "GdevClockAdjustRes",
                                              "GdevStatusFetchRes", "GdevLBAAlertSetReq", "GdevLBAAlertSetReq2",
                                              "CoreResumeRefusal"}));

    // Only the relative order of these four is fixed: copyback, group, physical drive, virtual
    // drive. Other messages may stand between them.
    EXPECT_LT(qrapi::CopybackConfig::descriptor()->index(), qrapi::DriveGroupConfig::descriptor()->index());
    EXPECT_LT(qrapi::DriveGroupConfig::descriptor()->index(), qrapi::PhysicalDriveConfig::descriptor()->index());
    EXPECT_LT(qrapi::PhysicalDriveConfig::descriptor()->index(), qrapi::VirtualDriveConfig::descriptor()->index());
}

}  // namespace
