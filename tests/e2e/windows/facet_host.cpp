// A host of comp.dll with a message facet of its own: it installs the facet
// in the global locale before load and root, as a host that translates the
// plug-in does, then prints what the plug-in shows. Built against the shared
// MinGW-w64 C++ runtime, as comp.dll is, the two share one global locale, so
// the item and the fallback drive names come from this facet.
//   facet_host.exe PATH-TO-comp.dll
// Prints "item: NAME", one "drive N: NAME" line per drive, and the facet's
// calls; exits 0 when the plug-in used the facet as a host expects (one
// open of "kalo_comp", its texts translated, the catalog closed at unload).
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <locale>
#include <string>

#include "kalo/plugin.h"

namespace {

class host_messages final : public std::messages<char> {
public:
    mutable int opens = 0;
    mutable int gets = 0;
    mutable int closes = 0;
    mutable std::string opened;

protected:
    catalog do_open(const std::string& name, const std::locale&) const override {
        ++opens;
        opened = name;
        return 5;
    }
    std::string do_get(catalog c, int, int, const std::string& text) const override {
        ++gets;
        if (c != 5) return text;
        if (text == "Hard Disks") return "Disks of the host";
        if (text == "Physical Drive %u") return "Host drive %u";
        return text;
    }
    void do_close(catalog c) const override {
        if (c == 5) ++closes;
    }
};

class context final : public plugin_context {
public:
    bool is_remote() override { return false; }
    void remote_cookie(std::uint32_t* cookie) override { *cookie = 0; }
    void write_log(const char* text) override { std::printf("log: %s", text); }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: facet_host PATH-TO-comp.dll\n");
        return 2;
    }
    auto* facet = new host_messages;
    std::locale::global(std::locale(std::locale::classic(), facet));

    HMODULE library = LoadLibraryA(argv[1]);
    if (!library) {
        std::fprintf(stderr, "facet_host: cannot load %s (error %lu)\n", argv[1], GetLastError());
        return 1;
    }
    auto load = reinterpret_cast<kalo_load_fn>(reinterpret_cast<void*>(GetProcAddress(library, "load")));
    auto root = reinterpret_cast<kalo_root_fn>(reinterpret_cast<void*>(GetProcAddress(library, "root")));
    auto unload = reinterpret_cast<kalo_unload_fn>(reinterpret_cast<void*>(GetProcAddress(library, "unload")));
    if (!load || !root || !unload || !load()) {
        std::fprintf(stderr, "facet_host: %s is no plug-in\n", argv[1]);
        return 1;
    }
    bool item_translated = false;
    bool drive_translated = false;
    {
        context host;
        kalo::item* item = root(&host);
        if (!item) {
            std::fprintf(stderr, "facet_host: root gave no item\n");
            return 1;
        }
        std::printf("item: %s\n", item->name());
        item_translated = std::strcmp(item->name(), "Disks of the host") == 0;
        kalo::enumerator<kalo::rwb>* drives = item->devices();
        unsigned n = 0;
        while (kalo::rwb* drive = drives->next()) {
            const char* name = drive->name() ? drive->name() : "";
            std::printf("drive %u: %s\n", n, name);
            if (std::strncmp(name, "Host drive ", 11) == 0) drive_translated = true;
            drive->destroy();
            ++n;
        }
        drives->destroy();
        item->destroy();
    }
    const int opens_before_unload = facet->opens;
    unload();
    std::printf("opens: %d of %s, gets: %d, closes: %d\n", facet->opens, facet->opened.c_str(), facet->gets,
                facet->closes);
    const bool ok = item_translated && drive_translated && opens_before_unload == 1 && facet->opened == "kalo_comp" &&
                    facet->closes == 1;
    FreeLibrary(library);
    return ok ? 0 : 1;
}
