// A block layer for the kernel-module stand-in that records, in order, every drive-group request
// the module accepted, with what it carried, and hands the VD requests on to another block layer
// (none: no VD can be started), keeping the VD starts and stops that layer accepted apart. The stand-in calls it on its connection threads; tests read it
// after their requests returned.
#pragma once

#include "sim/kmod/kmod_seams.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

class KmodDGRecorder final : public KmodBlockLayer {
public:
    struct Request {
        std::string op;  // "create", "destroy", "reset", "pause", "requeue", "resume", "offline"
        int dg = -1;
        qorin_dg_nvme_dev create{};  // create
        int ctlr = -1;               // reset
        int socket = -1;             // reset (0 for a controller without a node, as the module takes it)
        int32_t state = 0;           // resume
        uint32_t flags = 0;          // resume, offline
        std::array<uint32_t, QORIN_MAX_DG_MEMBERS> members{};  // resume
    };

    struct VdStart {
        int dg = -1;
        int vd = -1;
        uint64_t block_num = 0;
        std::vector<qorin_vd_range> ranges;
        std::array<uint8_t, 16> nguid{};
    };

    explicit KmodDGRecorder(KmodBlockLayer* inner = nullptr) : next(inner ? inner : &none) {}
    // VD requests go to `inner` from now on (before the stand-in starts).
    void hand_vds_to(KmodBlockLayer* inner) { next = inner ? inner : &none; }

    std::vector<Request> requests() const {
        std::lock_guard<std::mutex> g(mutex);
        return list;
    }
    // The operations of group `dg`, in order.
    std::vector<std::string> ops(int dg) const {
        std::vector<std::string> out;
        for (const auto& r : requests())
            if (r.dg == dg) out.push_back(r.op);
        return out;
    }
    // The VD starts and stops (device ids) accepted, in order.
    std::vector<VdStart> vd_starts() const {
        std::lock_guard<std::mutex> g(mutex);
        return starts;
    }
    std::vector<uint32_t> vd_stops() const {
        std::lock_guard<std::mutex> g(mutex);
        return stops;
    }
    void clear() {
        std::lock_guard<std::mutex> g(mutex);
        list.clear();
        starts.clear();
        stops.clear();
    }

    int attach_arena(KmodArena& arena, const KmodSimConfig& config) override { return next->attach_arena(arena, config); }
    void detach_arena() override { next->detach_arena(); }
    int create_dg(const qorin_dg_nvme_dev& rec) override {
        if (int rc = next->create_dg(rec)) return rc;
        Request r = named("create", rec.dg_id);
        r.create = rec;
        return add(r);
    }
    void destroy_dg(int dg) override {
        next->destroy_dg(dg);
        add(named("destroy", dg));
    }
    int reset_dg(int dg, int ctlr, int socket) override {
        if (int rc = next->reset_dg(dg, ctlr, socket)) return rc;
        Request r = named("reset", dg);
        r.ctlr = ctlr;
        r.socket = socket;
        return add(r);
    }
    int pause_dg(int dg) override {
        if (int rc = next->pause_dg(dg)) return rc;
        return add(named("pause", dg));
    }
    int requeue_dg(int dg) override {
        if (int rc = next->requeue_dg(dg)) return rc;
        return add(named("requeue", dg));
    }
    int resume_dg(int dg, int32_t state, uint32_t flags, const uint32_t* members) override {
        if (int rc = next->resume_dg(dg, state, flags, members)) return rc;
        Request r = named("resume", dg);
        r.state = state;
        r.flags = flags;
        std::memcpy(r.members.data(), members, sizeof(uint32_t) * r.members.size());
        return add(r);
    }
    int offline_dg(int dg, uint32_t flags) override {
        if (int rc = next->offline_dg(dg, flags)) return rc;
        Request r = named("offline", dg);
        r.flags = flags;
        return add(r);
    }
    int update_vd(int dg, int vd, uint32_t flags, uint64_t pos) override { return next->update_vd(dg, vd, flags, pos); }
    int start_vd(const KmodVdStart& vd) override {
        if (int rc = next->start_vd(vd)) return rc;
        VdStart s;
        s.dg = vd.dg_id;
        s.vd = vd.vd_id;
        s.block_num = vd.block_num;
        s.ranges.assign(vd.ranges, vd.ranges + vd.range_nr);
        if (vd.nguid != nullptr) std::memcpy(s.nguid.data(), vd.nguid, s.nguid.size());
        std::lock_guard<std::mutex> g(mutex);
        starts.push_back(std::move(s));
        return 0;
    }
    int check_vd(uint32_t id) override { return next->check_vd(id); }
    int stop_vd(uint32_t id) override {
        if (int rc = next->stop_vd(id)) return rc;
        std::lock_guard<std::mutex> g(mutex);
        stops.push_back(id);
        return 0;
    }

private:
    static Request named(const char* op, int dg) {
        Request r;
        r.op = op;
        r.dg = dg;
        return r;
    }
    int add(const Request& r) {
        std::lock_guard<std::mutex> g(mutex);
        list.push_back(r);
        return 0;
    }

    KmodNoBlockLayer none;
    KmodBlockLayer* next;
    mutable std::mutex mutex;
    std::vector<Request> list;
    std::vector<VdStart> starts;
    std::vector<uint32_t> stops;
};
