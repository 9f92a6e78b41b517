// list_disks: the smallest host of the comp plug-in. It loads the installed
// plug-in, asks for its root item and prints the drives it hands out.
//   list_disks [PLUGIN]
#include <dlfcn.h>

#include <cstdio>

#include "kalo/plugin.h"

namespace {

// The host's side of the plug-in's context: local drives only, and the
// plug-in's log lines on stderr.
class context final : public plugin_context {
public:
    bool is_remote() override { return false; }
    void remote_cookie(std::uint32_t* cookie) override { *cookie = 0; }
    void write_log(const char* text) override { std::fprintf(stderr, "plug-in: %s", text); }
};

}  // namespace

int main(int argc, char** argv) {
    const char* path = argc > 1 ? argv[1] : KALO_PLUGIN;
    void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        std::fprintf(stderr, "list_disks: %s\n", dlerror());
        return 1;
    }
    auto load = reinterpret_cast<kalo_load_fn>(dlsym(library, "load"));
    auto root = reinterpret_cast<kalo_root_fn>(dlsym(library, "root"));
    auto unload = reinterpret_cast<kalo_unload_fn>(dlsym(library, "unload"));
    if (!load || !root || !unload || !load()) {
        std::fprintf(stderr, "list_disks: %s is no plug-in\n", path);
        dlclose(library);
        return 1;
    }
    int status = 0;
    {
        context host;
        kalo::item* item = root(&host);
        if (!item) {
            status = 1;
        } else {
            std::printf("%s\n", item->name());
            kalo::enumerator<kalo::rwb>* drives = item->devices();
            while (kalo::rwb* drive = drives->next()) {
                std::printf("  %s: %llu bytes, %u-byte sectors\n", drive->name(),
                            static_cast<unsigned long long>(drive->size()), drive->sector_size());
                drive->destroy();
            }
            drives->destroy();
            item->destroy();
        }
    }
    unload();
    dlclose(library);
    return status;
}
