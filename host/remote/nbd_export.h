// What one NBD connection learnt of its export in the handshake, so that
// the connections to one server can be checked to describe the same export;
// the settings every connection starts with.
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

// The settings of every connection before it connects; false when libnbd
// refused one (nbd_message says why).
bool prepare_connection(nbd_handle* h);

// libnbd's message for the latest failure on this thread.
std::string nbd_message();
// A string libnbd handed over, freed.
std::string take_string(char* text);

}  // namespace host
