// NBD exports through the NBD module, loaded at the first NBD URI from the
// folder of the plug-in (platform::library_dir).
#include <filesystem>
#include <mutex>
#include <system_error>

#include "base/failure.h"
#include "base/i18n.h"
#include "remote/nbd_module.h"
#include "platform/platform.h"

namespace host {

namespace {

std::string module_path() {
    return (std::filesystem::path(platform::library_dir()) / "libkalo_nbd.so").lexically_normal().string();
}

// The factory, or null with why not (one line). The module stays loaded for
// the rest of the process: the backends it made run its code.
kalo_nbd_factory load_factory(std::string& error) {
    static std::mutex lock;
    static kalo_nbd_factory factory = nullptr;
    static std::string load_error;
    std::lock_guard guard(lock);
    if (!factory && load_error.empty()) {
        std::string path = module_path();
        std::error_code ec;
        std::string why;
        void* library = nullptr;
        if (!std::filesystem::exists(path, ec))
            load_error = trf("NBD support is not installed (%1% is missing)", path);
        else if (!(library = platform::open_library(path, why)))
            // The loader's message names the library that is missing: the
            // module's libnbd, or one of its dependencies.
            load_error = trf("cannot load the NBD module: %1%", why);
        else if (!(factory = reinterpret_cast<kalo_nbd_factory>(platform::library_symbol(library, KALO_NBD_FACTORY)))) {
            load_error = trf("cannot load the NBD module: %1%", path + ": no " KALO_NBD_FACTORY);
            platform::close_library(library);
        }
    }
    error = load_error;
    return factory;
}

}  // namespace

bool nbd_available() { return true; }

std::unique_ptr<disk_backend> open_nbd_backend(const std::string& uri, std::uint32_t sector_size,
                                               const backend_options& options) {
    std::string error;
    kalo_nbd_factory factory = load_factory(error);
    if (!factory) throw failure(trf("%1%: %2%", uri, error));
    nbd_module_request request;
    request.uri = uri.c_str();
    request.sector_size = sector_size;
    request.io_timeout_ms = options.io_timeout_ms;
    request.connections = options.connections;
    request.stop = options.stop;
    request.translate = &tr;
    nbd_module_result result;
    factory(&request, &result);
    if (!result.backend) throw failure(result.error, result.exit_code);
    return std::unique_ptr<disk_backend>(result.backend);
}

}  // namespace host
