// The NBD module: libnbd and what kalo does with it live in a library of
// their own (libkalo_nbd.so beside the plug-in), which kalo loads at the
// first NBD URI, so that a kalo that never talks NBD does not load libnbd,
// GnuTLS and their dependencies at start-up.
//
// The module exports one C-linkage function, the factory. kalo and the
// module are built together from the same sources: the disk_backend it
// hands out is used through its virtual functions, and kalo deletes it.
#pragma once

#include <csignal>
#include <cstdint>
#include <string>

#include "remote/remote_backend.h"

namespace host {

// Changes whenever the structures below change.
inline constexpr int nbd_module_abi = 5;

struct nbd_module_request {
    int abi = nbd_module_abi;
    const char* uri = nullptr;
    std::uint32_t sector_size = 0;  // 0: the export's own
    int io_timeout_ms = 30000;
    int connections = 4;  // the most connections to the export
    // Non-zero once kalo was asked to stop: waits for the server end soon.
    const volatile std::sig_atomic_t* stop = nullptr;
    // kalo's catalog lookup, so that the module's messages are translated.
    std::string (*translate)(const char* text) = nullptr;
};

struct nbd_module_result {
    disk_backend* backend = nullptr;  // owned by the caller; null on failure
    std::string error;                // one line, when backend is null
    int exit_code = 1;
};

}  // namespace host

#define KALO_NBD_FACTORY "kalo_nbd_open_backend"

extern "C" {
// Opens the export request->uri; never throws.
using kalo_nbd_factory = void (*)(const host::nbd_module_request* request, host::nbd_module_result* result);
}
