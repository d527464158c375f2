// The RPCs of the management API that the daemon serves, as one X-macro list. Each entry is
// X(service, rpc, request, reply): the service (Public for qrapi.QorinAPIPublic, Private for
// qrapi.QorinAPIPrivate), the RPC's name and its request and reply message types. The same list
// declares the handlers on QorinService and the overrides of both front ends, so the three cannot
// drift apart: an RPC joins the list when its handler exists, and until then gRPC's generated base
// answers it UNIMPLEMENTED.
//
// Entries keep the order in which the services declare their RPCs: the public ones first, then
// the private ones. An entry reads, for example:
//     X(Public, CCDescribe, qrapi::Void, qrapi::CCDescribeReply)
// with the line continuation after it.
#pragma once

#include "qorinapi_private.pb.h"
#include "qorinapi_public.pb.h"

#include <grpcpp/server_context.h>
#include <grpcpp/support/status.h>

// An expansion puts nothing between entries, so the macro passed as X must yield complete text for
// each one, with its own semicolon or body. The dividers inside are block comments because the
// backslashes splice the list into one line before comments are removed: a line comment would
// swallow every entry after it. For the same reason a backslash must be the last character of its
// line. The closing comment carries none, which lets every entry above, the last included, end in
// one. Message types are written with their namespace since the list is expanded outside qrapi. A
// repeated entry would define the same override twice and fail to compile.
#define QORIN_RPC_LIST(X)                                                                          \
    /* qrapi.QorinAPIPublic */                                                                     \
    X(Public, Version, qrapi::VersionRequest, qrapi::VersionReply)                                 \
    X(Public, Ping, qrapi::PingRequest, qrapi::PingReply)                                          \
    X(Public, ServiceStatus, qrapi::ServiceStatusRequest, qrapi::ServiceStatusReply)               \
    X(Public, ConfigEdit, qrapi::ConfigEditRequest, qrapi::ConfigEditReply)                        \
    X(Public, ConfigDescribe, qrapi::ConfigDescribeRequest, qrapi::ConfigDescribeReply)            \
    X(Public, ConfigDelete, qrapi::ConfigDeleteRequest, qrapi::ConfigDeleteReply)                  \
    X(Public, NVMeDriveList, qrapi::NVMeDriveListRequest, qrapi::NVMeDriveListReply)                          \
    X(Public, NVMeDriveListPath, qrapi::NVMeDriveListPathRequest, qrapi::NVMeDriveListPathReply)              \
    X(Public, SCSIDriveList, qrapi::SCSIDriveListRequest, qrapi::SCSIDriveListReply)                          \
    X(Public, PhysicalDriveCreate, qrapi::PhysicalDriveCreateRequest, qrapi::PhysicalDriveCreateReply)        \
    X(Public, PhysicalDriveList, qrapi::PhysicalDriveListRequest, qrapi::PhysicalDriveListReply)              \
    X(Public, PhysicalDriveListID, qrapi::PhysicalDriveListIDRequest, qrapi::PhysicalDriveListIDReply)        \
    X(Public, PhysicalDriveDescribe, qrapi::PhysicalDriveDescribeRequest, qrapi::PhysicalDriveDescribeReply)  \
    X(Public, PhysicalDriveDelete, qrapi::PhysicalDriveDeleteRequest, qrapi::PhysicalDriveDeleteReply)        \
    X(Public, PhysicalDriveReplace, qrapi::PhysicalDriveReplaceRequest, qrapi::PhysicalDriveReplaceReply)     \
    X(Public, PhysicalDriveEdit, qrapi::PhysicalDriveEditRequest, qrapi::PhysicalDriveEditReply)      \
    X(Public, HotspareExport, qrapi::HotspareExportRequest, qrapi::HotspareExportReply)              \
    X(Public, DriveGroupCreate, qrapi::DriveGroupCreateRequest, qrapi::DriveGroupCreateReply)        \
    X(Public, DriveGroupEdit, qrapi::DriveGroupEditRequest, qrapi::DriveGroupEditReply)              \
    X(Public, DriveGroupList, qrapi::DriveGroupListRequest, qrapi::DriveGroupListReply)              \
    X(Public, DriveGroupListID, qrapi::DriveGroupListIDRequest, qrapi::DriveGroupListIDReply)        \
    X(Public, DriveGroupDescribe, qrapi::DriveGroupDescribeRequest, qrapi::DriveGroupDescribeReply)  \
    X(Public, DriveGroupDelete, qrapi::DriveGroupDeleteRequest, qrapi::DriveGroupDeleteReply)        \
    X(Public, DGStartCopyback, qrapi::DGCopybackRequest, qrapi::DGCopybackReply)                     \
    X(Public, DGStopCopyback, qrapi::DGCopybackRequest, qrapi::DGCopybackReply)                      \
    X(Public, DriveGroupExport, qrapi::DriveGroupExportRequest, qrapi::DriveGroupExportReply)        \
    X(Public, VirtualDriveCreate, qrapi::VirtualDriveCreateRequest, qrapi::VirtualDriveCreateReply)  \
    X(Public, VirtualDriveEdit, qrapi::VirtualDriveEditRequest, qrapi::VirtualDriveEditReply)        \
    X(Public, VirtualDriveList, qrapi::VirtualDriveListRequest, qrapi::VirtualDriveListReply)        \
    X(Public, VirtualDriveListID, qrapi::VirtualDriveListIDRequest, qrapi::VirtualDriveListIDReply)  \
    X(Public, VirtualDriveDescribe, qrapi::VirtualDriveDescribeRequest, qrapi::VirtualDriveDescribeReply)  \
    X(Public, VirtualDriveDelete, qrapi::VirtualDriveDeleteRequest, qrapi::VirtualDriveDeleteReply)  \
    X(Public, NVMeoFTargetCreate, qrapi::NVMeoFTargetCreateRequest, qrapi::NVMeoFTargetCreateReply)  \
    X(Public, NVMeoFTargetDelete, qrapi::NVMeoFTargetDeleteRequest, qrapi::NVMeoFTargetDeleteReply)  \
    X(Public, RemoteTargetConnect, qrapi::RemoteTargetConnectRequest, qrapi::RemoteTargetConnectReply)  \
    X(Public, RemoteTargetDisconnect, qrapi::RemoteTargetDisconnectRequest, qrapi::RemoteTargetDisconnectReply)  \
    X(Public, RemoteTargetList, qrapi::RemoteTargetListRequest, qrapi::RemoteTargetListReply)  \
    X(Public, NVMeoFTargetExport, qrapi::NVMeoFTargetExportRequest, qrapi::NVMeoFTargetExportReply)  \
    X(Public, NVMeoFTargetUnexport, qrapi::NVMeoFTargetUnexportRequest, qrapi::NVMeoFTargetUnexportReply)  \
    X(Public, NVMeoFTargetList, qrapi::NVMeoFTargetListRequest, qrapi::NVMeoFTargetListReply)  \
    X(Public, NVMeoFTargetDescribe, qrapi::NVMeoFTargetDescribeRequest, qrapi::NVMeoFTargetDescribeReply)  \
    X(Public, ControllerList, qrapi::ControllerListRequest, qrapi::ControllerListReply)              \
    X(Public, ControllerEnable, qrapi::ControllerEnableRequest, qrapi::ControllerEnableReply)        \
    X(Public, ControllerDisable, qrapi::ControllerDisableRequest, qrapi::ControllerDisableReply)     \
    X(Public, ControllerReplace, qrapi::ControllerReplaceRequest, qrapi::ControllerReplaceReply)     \
    X(Public, ControllerDelete, qrapi::ControllerDeleteRequest, qrapi::ControllerDeleteReply)        \
    X(Public, ControllerDescribe, qrapi::ControllerDescribeRequest, qrapi::ControllerDescribeReply)  \
    X(Public, MDDriveImport, qrapi::MDDriveImportRequest, qrapi::MDDriveImportReply)               \
    X(Public, EventList, qrapi::EventListRequest, qrapi::EventListReply)                           \
    X(Public, EventDelete, qrapi::EventDeleteRequest, qrapi::Void)                                 \
    X(Public, EventJson, qrapi::EventJsonRequest, qrapi::EventJsonReply)                           \
    X(Public, CCSetScheduleMode, qrapi::CCSetScheduleModeRequest, qrapi::Void)                     \
    X(Public, CCSetPolicy, qrapi::CCSetPolicyRequest, qrapi::Void)                                 \
    X(Public, CCSetExcludedDGs, qrapi::CCSetExcludedDGsRequest, qrapi::Void)                       \
    X(Public, CCDescribe, qrapi::Void, qrapi::CCDescribeReply)                                     \
    X(Public, CCStartManualTask, qrapi::CCStartManualTaskRequest, qrapi::Void)                     \
    X(Public, CCStopCurrentTask, qrapi::Void, qrapi::Void)                                         \
    X(Public, ForeignDGScan, qrapi::ForeignDGScanRequest, qrapi::ForeignDGScanReply)              \
    X(Public, ForeignDGImport, qrapi::ForeignDGImportRequest, qrapi::ForeignDGImportReply)        \
    X(Public, ForeignHSScan, qrapi::ForeignHSScanRequest, qrapi::ForeignHSScanReply)              \
    X(Public, ForeignHSImport, qrapi::ForeignHSImportRequest, qrapi::ForeignHSImportReply)        \
    X(Public, MDDriveImportV2, qrapi::MDDriveImportV2Request, qrapi::Void)                         \
    /* qrapi.QorinAPIPrivate */                                                                    \
    X(Private, LogLevelSet, qrapi::LogLevelSetRequest, qrapi::Void)                               \
    X(Private, InjectPDError, qrapi::InjectPDErrorRequest, qrapi::Void)                              \
    X(Private, PhysicalDriveDebugIOPauseOn, qrapi::PhysicalDriveDebugIOPauseOnRequest,              \
      qrapi::PhysicalDriveDebugIOPauseOnReply)                                                       \
    X(Private, PhysicalDriveDebugIOPauseOff, qrapi::PhysicalDriveDebugIOPauseOffRequest,            \
      qrapi::PhysicalDriveDebugIOPauseOffReply)                                                      \
    /* end of the list */

// QORIN_RPC_SELECT(want, service, ...) expands to the remaining arguments only when `service` is
// `want`; the front ends pick their own entries of the list with it.
#define QORIN_RPC_SELECT(want, service, ...) QORIN_RPC_SELECT_##want##_##service(__VA_ARGS__)
// Kept case for the public front end. With want Public, the entry for Ping pastes to this name,
// and the text handed over comes back whole: in the class an override declaration, in the source
// file the definition of QorinPublicService::Ping that forwards to QorinService::Ping. The
// parameter is variadic so that text containing a comma outside parentheses, such as a template
// argument list, would still pass through intact instead of being split into surplus arguments.
#define QORIN_RPC_SELECT_Public_Public(...) __VA_ARGS__
// Dropped case: the public front end meets a private entry such as LogLevelSet and must produce
// nothing, because its generated base has no such RPC to override. The empty definition is still
// required. Without it the pasted name would not be a macro and would stay in the class body as an
// unknown identifier. Callers have to pass the whole declaration, including its semicolon or body,
// as the argument; whatever they leave outside would remain behind for each dropped entry.
#define QORIN_RPC_SELECT_Public_Private(...)
// Dropped case the other way round: the private front end walks the same full list, so the public
// entries, Version through MDDriveImportV2, vanish here. Since the list is expanded once per front
// end, each entry is kept in one pass and discarded in the other, which gives every RPC a single
// override. The selection happens entirely in the preprocessor, so the discarded text, for example
// a definition of QorinPrivateService::Ping, never reaches the compiler, which would reject it as
// undeclared in that class.
#define QORIN_RPC_SELECT_Private_Public(...)
// Kept case for the private front end: LogLevelSet becomes QorinPrivateService::LogLevelSet,
// taking a LogLevelSetRequest and filling a Void. These four names cover both values of want
// against both services. A third service would need nine combinations, so five more definitions,
// before its first entry could join the list. The words Public and Private must not themselves be
// defined as macros: they pass through outer macros before they are pasted, would be replaced on
// the way, and the resulting name would match none of the four.
#define QORIN_RPC_SELECT_Private_Private(...) __VA_ARGS__

// The signature shared by a handler and the overrides that forward to it.
#define QORIN_RPC_SIGNATURE(rpc, request, reply)                                                    \
    grpc::Status rpc(grpc::ServerContext* context, const request* req, reply* rep)
