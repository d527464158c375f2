// The API bed with the nvmet configfs stand-in mounted under the machine root: requests on target
// ports and exports, and what they leave in configfs and in the stored configuration.
#pragma once

#include "server/config/metadata_headers.h"
#include "server/config/qorin_config.h"

#include "tests/server/api/api_handler_fixture.h"
#include "tests/support/api_server_fixture.h"

#include "common/grpc/grpc_server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

// Adds a mounted nvmet tree to the API server bed and gives tests two ways of looking at the
// service. One group of helpers sends target requests through the public stub; the other reads
// what those requests left below the machine root, in configfs, the captured log and the
// configuration file. The creation helpers return the call's status so that refusals can be
// tested, while remove and list expect the call to succeed and return the reply.
class NvmeofApiTest : public ApiServerTest {
protected:
    using Public = qrapi::QorinAPIPublic::Stub;

    void SetUp() override {
        ApiServerTest::SetUp();
        if (HasFatalFailure()) return;
        const int rc = machine.start_nvmet();
        // Without FUSE the tests are skipped and not failed. The skip only leaves this function,
        // so a derived SetUp has to check IsSkipped before it goes on.
        if (rc == -ENODEV) GTEST_SKIP() << "FUSE (/dev/fuse) is not available: the nvmet stand-in cannot mount";
        ASSERT_EQ(rc, 0);
    }

    // Fills the fields without checking them, so tests can also build requests that the service
    // must refuse.
    static qrapi::NVMeoFTargetCreateRequest target(const std::string& trans, const std::string& fam,
                                                   const std::string& ip, const std::string& srvc,
                                                   const std::string& iface = {}) {
        qrapi::NVMeoFTargetCreateRequest req;
        req.mutable_target()->set_trans_type(trans);
        req.mutable_target()->set_addr_fam(fam);
        req.mutable_target()->mutable_iface_ip()->set_ip(ip);
        req.mutable_target()->mutable_iface_ip()->set_interface(iface);
        req.mutable_target()->set_srvc_id(srvc);
        return req;
    }
    // A tcp/ipv4 port on 10.0.0.1 with service id `srvc`; its status, the reply in `rep`.
    grpc::Status create(const qrapi::NVMeoFTargetCreateRequest& req, qrapi::NVMeoFTargetCreateReply* rep = nullptr) {
        // Takes the reply when the caller did not ask for it, so that `call` gets a valid pointer
        // either way.
        qrapi::NVMeoFTargetCreateReply own;
        return call(&Public::NVMeoFTargetCreate, req, rep ? rep : &own);
    }
    grpc::Status create_tcp(int srvc, qrapi::NVMeoFTargetCreateReply* rep = nullptr) {
        return create(target("tcp", "ipv4", "10.0.0.1", std::to_string(srvc)), rep);
    }
    qrapi::NVMeoFTargetDeleteReply remove(const std::vector<int32_t>& ids, bool force = false) {
        qrapi::NVMeoFTargetDeleteRequest req;
        for (int32_t id : ids) req.add_ids(id);
        req.set_force(force);
        qrapi::NVMeoFTargetDeleteReply rep;
        // Checks only the call; targets that could not be deleted are in failed_ids for the caller
        // to examine. It is an EXPECT because gtest's ASSERT macros cannot be used in a function
        // that returns a value.
        EXPECT_TRUE(call(&Public::NVMeoFTargetDelete, req, &rep).ok());
        return rep;
    }
    qrapi::NVMeoFTargetListReply list() {
        qrapi::NVMeoFTargetListReply rep;
        EXPECT_TRUE(call(&Public::NVMeoFTargetList, qrapi::NVMeoFTargetListRequest{}, &rep).ok());
        return rep;
    }

    // `rel` has no leading slash; an empty one gives the nvmet directory itself.
    std::string cfs(const std::string& rel) const { return machine.root + "/sys/kernel/config/nvmet/" + rel; }
    bool exists(const std::string& rel) const {
        struct stat st {};
        // lstat looks at the link itself, so a symlink counts as present even if what it points to
        // is gone.
        return ::lstat(cfs(rel).c_str(), &st) == 0;
    }
    // An attribute's value without the newline configfs adds.
    std::string read(const std::string& rel) const {
        // A file that cannot be opened reads as an empty string, the same as an empty attribute;
        // use exists to tell them apart.
        std::ifstream in(cfs(rel));
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }
    // Every entry below nvmet: path -> attribute value, link target or "<dir>".
    std::map<std::string, std::string> tree() const {
        std::map<std::string, std::string> out;
        const std::filesystem::path top = cfs("");
        // The iterator does not follow directory symlinks by default, so a subsystem linked under
        // a port is listed there as a link and not walked a second time.
        for (auto it = std::filesystem::recursive_directory_iterator(top); it != std::filesystem::end(it); ++it) {
            const std::string rel = std::filesystem::relative(it->path(), top).string();
            // Has to come before the directory test, because is_directory follows the link and
            // would report a linked subsystem as a directory.
            if (it->is_symlink())
                out[rel] = "-> " + std::filesystem::read_symlink(it->path()).string();
            else if (it->is_directory())
                out[rel] = "<dir>";
            else
                out[rel] = read(rel);
        }
        return out;
    }
    std::vector<std::string> ports() const {
        std::vector<std::string> out;
        // Directory order is unspecified, so callers should rely on the size or sort the names.
        for (const auto& e : std::filesystem::directory_iterator(cfs("ports"))) out.push_back(e.path().filename());
        return out;
    }

    bool logged(spdlog::level::level_enum level, const std::string& text) const {
        // The level and the whole text must match; part of a line is not enough.
        for (const CapturedLine& line : log.lines())
            if (line.level == level && line.text == text) return true;
        return false;
    }

    // The configuration file as the last commit wrote it.
    qrapi::QorinConfig stored() const {
        std::ifstream file(machine.root + QORIN_CONFIG_PATH, std::ios::binary);
        const std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        qrapi::QorinConfig conf;
        // The serialized message follows a fixed-size header, which is skipped without being
        // examined. A file that is missing or holds nothing after the header gives an empty
        // configuration, so tests can count zero records before anything has been committed.
        if (content.size() > sizeof(qorin_meta_config_hdr)) {
            EXPECT_TRUE(conf.ParseFromString(content.substr(sizeof(qorin_meta_config_hdr))));
        }
        return conf;
    }
};
