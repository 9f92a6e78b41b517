// The nbdkit plugin behind `kalo serve`: one drive of the comp plug-in as a
// read-only NBD export, nbdkit being the server. The drive comes from the
// same drive source as kalo's own commands (the plug-in, --disk images,
// --remote backends behind the remote disk service); see the nbdkit-plugin
// manual for the callbacks.
//
//   nbdkit PATH/nbdkit-kalo-plugin.so drive=N [plugin=LIB] [disk=IMAGE ...]
//          [remote=URI ...] [log=FILE] [verbose=1] [io-timeout=S] [connections=N]
//          [export=NAME] [offset=BYTES length=BYTES]
//
// offset and length export a part of the drive (a partition) as the whole
// export.
//
// The plug-in's drives are objects for one thread at a time, and the
// plug-in keeps process-wide state (its current context, its catalog, its
// name cache). So the drive is opened in reader processes, each with its
// own plug-in and drive (serve/reader_pool.h), and nbdkit's threads hand
// every request to a free one (NBDKIT_THREAD_MODEL_PARALLEL): several
// clients and many requests are served at once while each plug-in is
// called from one thread. nbdkit's process never loads the plug-in.
//
// Small requests of a connection that reads sequentially are served from
// windows read ahead, each window for its own connection and for a moment
// only (serve/read_ahead.h); its large requests from reads sent ahead to
// free readers (serve/stream_ahead.h); any other request reads just its
// own bytes.
#define NBDKIT_API_VERSION 2
#define THREAD_MODEL NBDKIT_THREAD_MODEL_PARALLEL
#include <nbdkit-plugin.h>

#include <dlfcn.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>

#include <objbase.h>

#include "drives/drive_source.h"
#include "base/failure.h"
#include "platform/platform.h"
#include "remote/remote_service.h"
#include "serve/pool_ahead.h"
#include "serve/read_ahead.h"
#include "serve/reader_pool.h"
#include "serve/sequential_stream.h"
#include "serve/stream_ahead.h"

namespace {

using namespace host;

// Requests nbdkit may send at most; the preferred and minimum sizes are the
// drive's sector.
constexpr std::uint32_t maximum_request = 32 * 1024 * 1024;

// How large a read-ahead window is depends on what one read of the drive
// costs. A local drive's read is a copy from the device or the page cache:
// requests from 128 KiB on are read straight into nbdkit's buffer (a window
// would only add a copy, and one from memory the cache has lost), smaller
// ones through windows of 1 MiB, which stay in the processor's cache. A
// remote drive's read is a round trip to its server: windows of 8 MiB,
// which the NBD backend spreads over its connections, take every request up
// to that size.
constexpr window_shape local_windows{1024 * 1024, 128 * 1024};
constexpr window_shape remote_windows{8 * 1024 * 1024, 8 * 1024 * 1024 + 1};
static_assert(local_windows.fits() && remote_windows.fits());

// The reader processes: as many as there are requests the drive serves at
// once (sixteen: nbdkit file serves one connection with as many threads,
// and a cold drive's random reads gain with every one in flight up to
// there), each with a buffer of 1 MiB, which takes nbdcopy's requests
// (256 KiB) in one read; larger ones are read in pieces of its size.
// Memory: a reader shares the plug-in's and the libraries' pages with the
// others (about 0.4 MiB of its own, measured as its proportional set
// size), plus the buffer's pages it has used, at most 16 MiB for all.
constexpr int default_readers = 16;
constexpr std::size_t reader_buffer = 1024 * 1024;
// A remote drive's one reader takes the 8 MiB windows in two pieces.
constexpr std::size_t remote_reader_buffer = 4 * 1024 * 1024;

struct served_drive {
    source_options source;
    bool drive_given = false;
    std::uint32_t drive = 0;
    std::string export_name;
    std::optional<std::uint64_t> offset, length;  // the part exported; the whole drive without them

    int readers = default_readers;

    std::unique_ptr<reader_pool> pool;
    // The windows are shared by the connections' threads.
    std::mutex ahead_lock;
    read_ahead ahead;
    std::uint64_t connections_opened = 0;
};

// One client's connection: the windows read for it and the reads sent
// ahead for it are its own.
struct connection {
    std::uint64_t id;
    sequential_stream stream;
    std::mutex ahead_lock;  // nbdkit may run one connection's requests at once
    stream_ahead ahead;
    std::atomic<bool> other_read{false};  // a request since, not through `ahead`
};

served_drive* served = nullptr;

// COM on each thread that reads a remote drive, for as long as the thread
// lives: the plug-in's remote drives reach the disk service through it.
struct com_on_thread {
    bool initialised = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    ~com_on_thread() {
        if (initialised) CoUninitialize();
    }
};

bool parse_bytes(const char* text, std::optional<std::uint64_t>& value) {
    const char* end = text + std::strlen(text);
    std::uint64_t bytes = 0;
    auto [ptr, ec] = std::from_chars(text, end, bytes);
    if (ec != std::errc() || ptr != end || !*text) return false;
    value = bytes;
    return true;
}

bool parse_number(const char* text, int low, int high, int& value) {
    const char* end = text + std::strlen(text);
    auto [ptr, ec] = std::from_chars(text, end, value);
    return ec == std::errc() && ptr == end && *text && value >= low && value <= high;
}

// The folder of this plugin: the NBD module lies beside it.
std::string plugin_dir() {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&plugin_dir), &info) || !info.dli_fname) return {};
    return std::filesystem::absolute(info.dli_fname).parent_path().lexically_normal().string();
}

void kalo_load() {
    // The readers read image files through the page cache, as a server of
    // files does (unless the user's environment says otherwise).
    ::setenv("KALO_CACHED_IMAGES", "1", 0);
    served = new served_drive;
    const std::string dir = plugin_dir();
    if (!dir.empty()) platform::set_library_dir(dir);
}

void kalo_unload() {
    delete served;
    served = nullptr;
}

int kalo_config(const char* key, const char* value) {
    const std::string k = key;
    int number = 0;
    if (k == "drive") {
        if (!parse_number(value, 0, 255, number)) {
            nbdkit_error("drive=%s: a drive number from 0 to 255, as kalo list shows it", value);
            return -1;
        }
        served->drive = static_cast<std::uint32_t>(number);
        served->drive_given = true;
    } else if (k == "plugin") {
        served->source.plugin = value;
    } else if (k == "disk") {
        served->source.disks.push_back(value);
    } else if (k == "remote") {
        served->source.remotes.push_back(value);
    } else if (k == "log") {
        served->source.log = value;
    } else if (k == "verbose") {
        served->source.verbose = std::string_view(value) == "1";
    } else if (k == "io-timeout") {
        if (!parse_number(value, 1, 86400, number)) {
            nbdkit_error("io-timeout=%s: seconds from 1 to 86400", value);
            return -1;
        }
        served->source.io_timeout = number;
    } else if (k == "connections") {
        if (!parse_number(value, 1, 16, number)) {
            nbdkit_error("connections=%s: a number from 1 to 16", value);
            return -1;
        }
        served->source.connections = number;
    } else if (k == "readers") {
        if (!parse_number(value, 1, 64, number)) {
            nbdkit_error("readers=%s: a number from 1 to 64", value);
            return -1;
        }
        served->readers = number;
    } else if (k == "export") {
        served->export_name = value;
    } else if (k == "offset" || k == "length") {
        if (!parse_bytes(value, k == "offset" ? served->offset : served->length)) {
            nbdkit_error("%s=%s: a number of bytes", key, value);
            return -1;
        }
    } else {
        nbdkit_error("unknown parameter '%s'", key);
        return -1;
    }
    return 0;
}

int kalo_config_complete() {
    if (!served->drive_given) {
        nbdkit_error("drive=N is needed: the number of the drive to serve, as kalo list shows it");
        return -1;
    }
    if (served->offset.has_value() != served->length.has_value()) {
        nbdkit_error("offset=BYTES and length=BYTES go together: they name the part of the drive to serve");
        return -1;
    }
    return 0;
}

// The part to serve lies inside the drive, on whole sectors.
void check_part(const drive_facts& d) {
    if (!served->offset) return;
    const std::uint64_t sector = d.sector_size ? d.sector_size : 512;
    const std::uint64_t offset = *served->offset, length = *served->length;
    if (offset > d.size || length > d.size - offset)
        throw failure("offset=" + std::to_string(offset) + " length=" + std::to_string(length) +
                      ": the part runs past the end of the drive (" + std::to_string(d.size) + " bytes)");
    if (offset % sector || length % sector)
        throw failure("offset= and length= must be multiples of the drive's sector size (" + std::to_string(sector) +
                      " bytes)");
}

// A reader process's drive: drive N of its own drive source.
class source_reader : public drive_reader {
public:
    explicit source_reader(drive_facts& facts) : drives_(served->source, nullptr) {
        entry_ = &readable_drive(drives_.session(), served->drive);
        facts.size = entry_->size;
        facts.sector_size = entry_->sector_size;
        facts.has_name = entry_->has_name;
        facts.name = entry_->name;
        facts.remote = drives_.publication() != nullptr;
    }
    bool read(std::uint64_t offset, void* out, std::uint64_t count, std::string& detail) override {
        // Past the read cache in front of read_blocks, which never reads
        // ahead: the windows do.
        if (entry_->drive->read_bytes(offset, out, count)) return true;
        if (remote_publication* remote = drives_.publication()) detail = remote->service().last_error();
        return false;
    }

private:
    com_on_thread com_;
    drive_source drives_;
    const drive_entry* entry_ = nullptr;
};

// The readers open the drive before nbdkit serves (and before it changes
// its directory), so that a drive that cannot be served stops it at once
// with the reason. nbdkit's locale is left as it is: the export's
// description is the drive's name in the plug-in's own texts, the same for
// every client whatever its language.
int kalo_get_ready() {
    try {
        served->pool = std::make_unique<reader_pool>(static_cast<std::size_t>(served->readers), reader_buffer,
                                                     [](drive_facts& facts) -> std::unique_ptr<drive_reader> {
                                                         return std::make_unique<source_reader>(facts);
                                                     },
                                                     // A remote drive is read by one reader: its
                                                     // NBD backend spreads each read over its own
                                                     // connections, and a server may take only
                                                     // one client (qemu-nbd's default).
                                                     [](const drive_facts& facts) { return !facts.remote; },
                                                     remote_reader_buffer);
        check_part(served->pool->facts());
        served->ahead.shape(served->pool->facts().remote ? remote_windows : local_windows);
    } catch (const std::exception& e) {
        served->pool.reset();
        nbdkit_error("%s", e.what());
        return -1;
    }
    return 0;
}

void kalo_cleanup() {
    if (served) served->pool.reset();
}

void* kalo_open(int) {
    // The empty name is the default export; a name of its own is served
    // besides it.
    const char* asked = nbdkit_export_name();
    const std::string name = asked ? asked : "";
    if (!name.empty() && name != served->export_name) {
        nbdkit_error("there is no export '%s' here", name.c_str());
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(served->ahead_lock);
    auto* c = new (std::nothrow) connection;
    if (c) c->id = ++served->connections_opened;
    return c;
}

void kalo_close(void* handle) {
    auto* c = static_cast<connection*>(handle);
    {
        std::lock_guard<std::mutex> lock(served->ahead_lock);
        served->ahead.forget(c->id);
    }
    {
        pool_ahead source(*served->pool);
        std::lock_guard<std::mutex> lock(c->ahead_lock);
        c->ahead.drop_all(source);
    }
    delete c;
}

// The first byte of the drive that the export serves, and how many.
std::uint64_t export_start() { return served->offset.value_or(0); }
const drive_facts& facts() { return served->pool->facts(); }
int64_t kalo_get_size(void*) { return static_cast<int64_t>(served->length.value_or(facts().size)); }

int kalo_block_size(void*, uint32_t* minimum, uint32_t* preferred, uint32_t* maximum) {
    const std::uint32_t sector = facts().sector_size ? facts().sector_size : 512;
    *minimum = sector;
    *preferred = sector;
    *maximum = maximum_request / sector * sector;
    return 0;
}

const char* kalo_export_description(void*) {
    const drive_facts& d = facts();
    return d.has_name && !d.name.empty() ? d.name.c_str() : nullptr;
}

// Every connection reads the same bytes and nothing is written.
int kalo_can_multi_conn(void*) { return 1; }

int kalo_can_write(void*) { return 0; }

// A request of a connection: through the windows (small and sequential),
// through the reads sent ahead (up to a reader's buffer, local drive), or
// read by itself. A request that does not go through the reads sent ahead
// drops them, and so does one of the same connection that another thread
// runs at the same time (nbdkit with several threads a connection): bytes
// sent ahead serve only the very next request.
bool read_request(connection* c, std::uint64_t at, void* buffer, std::uint32_t count, std::string& detail) {
    const bool sequential = c->stream.follows(at, count);
    const bool windows = sequential && served->ahead.takes(count);
    if (!windows && count <= reader_buffer && !facts().remote) {
        std::unique_lock<std::mutex> lock(c->ahead_lock, std::try_to_lock);
        if (lock.owns_lock()) {
            pool_ahead source(*served->pool);
            if (c->other_read.exchange(false)) c->ahead.drop_all(source);
            return c->ahead.read(source, export_start() + served->length.value_or(facts().size), at, buffer, count,
                                 sequential, detail);
        }
    }
    c->other_read = true;
    if (windows) {
        auto drive = [&detail](std::uint64_t from, void* out, std::uint64_t length) {
            return served->pool->read(from, out, length, detail);
        };
        std::lock_guard<std::mutex> lock(served->ahead_lock);
        return served->ahead.read(c->id, drive, facts().size, at, buffer, count);
    }
    // Without the windows' lock: held over a drive read, it would make every
    // connection's large requests wait for one another.
    return served->pool->read(at, buffer, count, detail);
}

int kalo_pread(void* handle, void* buffer, uint32_t count, uint64_t offset, uint32_t) {
    auto* c = static_cast<connection*>(handle);
    const std::uint64_t at = export_start() + offset;
    std::string detail;
    bool ok = false;
    try {
        ok = read_request(c, at, buffer, count, detail);
    } catch (const std::exception& e) {
        detail = e.what();
        ok = false;
    }
    if (ok) return 0;
    nbdkit_error("reading drive %u failed: %u bytes at byte %llu%s%s", static_cast<unsigned>(served->drive),
                 static_cast<unsigned>(count), static_cast<unsigned long long>(at), detail.empty() ? "" : ": ",
                 detail.c_str());
    nbdkit_set_error(EIO);
    return -1;
}

nbdkit_plugin make_plugin() {
    nbdkit_plugin p = nbdkit_plugin();
    p.name = "kalo";
    p.longname = "kalo: a drive of the comp plug-in";
    p.version = KALO_VERSION;
    p.description = "Serves one drive of the comp plug-in read-only, as kalo sees it.";
    p.config_help =
        "drive=N          the drive to serve, as kalo list shows it (required)\n"
        "plugin=LIB       the comp plug-in (default: the one beside kalo)\n"
        "disk=IMAGE       an image file as a local drive (repeatable)\n"
        "remote=URI       a drive of the remote disk service (repeatable)\n"
        "log=FILE         append the plug-in's log to FILE\n"
        "verbose=1        every line of the plug-in's log on stderr\n"
        "io-timeout=S     seconds to wait for a remote NBD server\n"
        "connections=N    the most connections to a remote NBD server\n"
        "export=NAME      serve the export under NAME as well as the empty name\n"
        "offset=BYTES     with length=BYTES: serve only this part of the drive\n"
        "readers=N        processes that read a local drive, each its own plug-in (default 16)";
    p.magic_config_key = "drive";
    p.load = kalo_load;
    p.unload = kalo_unload;
    p.config = kalo_config;
    p.config_complete = kalo_config_complete;
    p.get_ready = kalo_get_ready;
    p.cleanup = kalo_cleanup;
    p.open = kalo_open;
    p.close = kalo_close;
    p.get_size = kalo_get_size;
    p.block_size = kalo_block_size;
    p.export_description = kalo_export_description;
    p.can_multi_conn = kalo_can_multi_conn;
    p.can_write = kalo_can_write;
    p.pread = kalo_pread;
    return p;
}

nbdkit_plugin plugin = make_plugin();

}  // namespace

NBDKIT_REGISTER_PLUGIN(plugin)
