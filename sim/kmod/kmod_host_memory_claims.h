// The host-memory peers' claims on their parts of the SPDK host memory, as the stand-in keeps them.
// Each peer is handed a fresh open of the machine's parts file and claims its part with an open-
// file-description lock on it; the stand-in keeps that description open too, so the claim outlives
// a peer that ends while drives may still write into its part: until the peer has ended and no
// drive group's holder record in the SPDK page names it. A newcomer whose part overlaps such a
// claim waits for it (the parts file tells such a claim from a live one, dma_heap.cpp).
#pragma once

#include "common/kmod/qorin_shared_records.h"

#include <sys/types.h>

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

class KmodHostMemoryClaims {
public:
    explicit KmodHostMemoryClaims(std::string parts_path) : path_(std::move(parts_path)) {}
    KmodHostMemoryClaims(const KmodHostMemoryClaims&) = delete;
    KmodHostMemoryClaims& operator=(const KmodHostMemoryClaims&) = delete;
    ~KmodHostMemoryClaims();

    // A new open of the parts file for peer `pid` (the caller passes it on and closes it); its
    // description stays open here. -errno when the file cannot be opened.
    int open_for(pid_t pid);
    // Lets go the claims of peers that have ended and that no holder record of `page` names.
    void release_ended(const spdk_ipc_page* page);
    // Peers that have ended but are kept for a holder record: release_ended is worth calling.
    size_t kept_ended() const;

private:
    struct Peer {
        pid_t pid = 0;
        spdk_dg_holder who{};  // as a holder record names it
        int pidfd = -1;
        int parts_fd = -1;
    };
    static bool ended(const Peer& p);

    const std::string path_;
    mutable std::mutex lock_;
    std::vector<Peer> peers_;
};
