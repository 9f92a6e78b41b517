// What one NBD connection learnt of its export in the handshake, so that
// the connections to one server can be checked to describe the same export.
#pragma once

#include <cstdint>
#include <string>

struct nbd_handle;

namespace host {

struct export_facts {
    std::int64_t size = 0;
    std::int64_t blocks[3] = {0, 0, 0};  // minimum, preferred, maximum
    std::string flags;                   // one letter for each flag the server sets

    // Empty when other describes the same export, else what differs, for
    // a message ("size 4194816 instead of 4194304").
    std::string difference(const export_facts& other) const;
};

// The facts of a connection that finished its handshake.
export_facts facts_of(nbd_handle* h);

}  // namespace host
