// The nbdkit plugin behind `kalo serve`: one drive of the comp plug-in as a
// read-only NBD export, nbdkit being the server. The drive comes from the
// same drive source as kalo's own commands (the plug-in, --disk images,
// --remote backends behind the remote disk service); see the nbdkit-plugin
// manual for the callbacks.
//
//   nbdkit PATH/nbdkit-kalo-plugin.so drive=N [plugin=LIB] [disk=IMAGE ...]
//          [remote=URI ...] [log=FILE] [verbose=1] [io-timeout=S] [connections=N]
//          [readers=N] [export=NAME] [offset=BYTES length=BYTES]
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
// free readers (serve/stream_ahead.h). Other requests up to a reader's
// buffer have the read requests waiting behind them in the connection's
// socket read at once or in one batch (serve/queue_ahead.h); anything
// else reads just its own bytes.
#define NBDKIT_API_VERSION 2
#define THREAD_MODEL NBDKIT_THREAD_MODEL_PARALLEL
#include <nbdkit-plugin.h>

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>

#include <objbase.h>

#include "drives/drive_source.h"
#include "platform/platform.h"
#include "remote/remote_service.h"
#include "serve/client_queue.h"
#include "serve/plugin_settings.h"
#include "serve/pool_ahead.h"
#include "serve/queue_ahead.h"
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

// The reader processes (serve_settings::readers of them) each have a
// buffer of 1 MiB, which takes nbdcopy's requests (256 KiB) in one read;
// larger ones are read in pieces of its size. Memory: a reader shares the
// plug-in's and the libraries' pages with the others (about 0.4 MiB of its
// own, measured as its proportional set size), plus the buffer's pages it
// has used, at most 16 MiB for all.
constexpr std::size_t reader_buffer = 1024 * 1024;
// A remote drive's one reader takes the 8 MiB windows in two pieces.
constexpr std::size_t remote_reader_buffer = 4 * 1024 * 1024;

struct served_drive : serve_settings {
    std::unique_ptr<reader_pool> pool;
    // The windows are shared by the connections' threads.
    std::mutex ahead_lock;
    read_ahead ahead;
    std::uint64_t connections_opened = 0;
    socket_finder sockets;
};

// One client's connection: the windows read for it and the reads sent
// ahead for it are its own.
struct connection {
    std::uint64_t id;
    sequential_stream stream;
    std::mutex ahead_lock;  // nbdkit may run one connection's requests at once
    stream_ahead ahead;
    std::atomic<bool> other_read{false};  // a request since, not through `ahead` or `queued`
    // The client's socket, where the requests it has sent wait (-1: not
    // known), and the reads sent ahead for them.
    pid_t handshake_thread = 0;
    bool looking = false;
    int socket = -1;
    bool look_at_queue = true;  // not under TLS, nor with several threads
    pid_t request_thread = 0;   // the one thread that asks for its reads
    queue_ahead queued{reader_buffer};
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
    std::string error;
    if (take_setting(*served, key, value, error)) return 0;
    nbdkit_error("%s", error.c_str());
    return -1;
}

int kalo_config_complete() {
    std::string error;
    if (settings_complete(*served, error)) return 0;
    nbdkit_error("%s", error.c_str());
    return -1;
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
        check_part(*served, served->pool->facts());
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

// Called on a new connection's thread, before its handshake.
int kalo_preconnect(int) {
    served->sockets.watch(::gettid());
    return 0;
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
    auto* c = new (std::nothrow) connection;
    if (!c) return nullptr;
    {
        std::lock_guard<std::mutex> lock(served->ahead_lock);
        c->id = ++served->connections_opened;
    }
    c->handshake_thread = ::gettid();
    // Under TLS the socket's bytes say nothing, and a handshake reads more
    // than the socket: what the finder saw is not counted on.
    c->look_at_queue = !nbdkit_is_tls();
    if (c->look_at_queue)
        c->socket = served->sockets.open(c->handshake_thread, c->looking);
    else
        served->sockets.close(c->handshake_thread, -1);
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
        c->queued.drop_all(source);
    }
    nbdkit_debug("connection %llu: %llu requests served from reads sent ahead while they waited in its socket, "
                 "%llu of them in batches%s",
                 static_cast<unsigned long long>(c->id), static_cast<unsigned long long>(c->queued.served()),
                 static_cast<unsigned long long>(c->queued.batched()),
                 c->socket < 0 || !c->look_at_queue ? " (not looked at)" : "");
    served->sockets.close(c->handshake_thread, c->socket);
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

// The connection's socket, once its handshake has shown it, while one
// thread asks for all its reads (nbdkit at one thread a connection): the
// requests waiting in the socket are then the ones that thread asks for
// next, in their order.
int client_socket(connection* c) {
    if (c->socket < 0 && c->looking) c->socket = served->sockets.take(c->handshake_thread, c->looking);
    if (c->socket < 0 || !c->look_at_queue) return -1;
    thread_local const pid_t self = ::gettid();
    if (!c->request_thread) c->request_thread = self;
    if (c->request_thread == self) return c->socket;
    pool_ahead source(*served->pool);
    c->queued.drop_all(source);
    c->look_at_queue = false;
    return -1;
}

// The most reads a connection sends ahead: as many as the readers take
// beside the quarter that always stays free (pool_ahead), the connections
// taking them as they come.
std::size_t most_reads_ahead() {
    const std::size_t readers = served->pool->readers();
    return std::max<std::size_t>(1, readers - readers / 4);
}

// The read requests waiting behind the one that ends at `next`, on the
// drive's offsets: up to the first that follows the one before it (the
// stream's reads ahead take it), that a reader's buffer cannot hold, or
// that lies outside the export (nbdkit refuses it without reading).
std::vector<queued_read> waiting_reads(int socket, std::uint64_t next, std::size_t most) {
    std::vector<queued_read> reads = peek_queued_reads(socket, most);
    const std::uint64_t size = served->length.value_or(facts().size);
    std::size_t keep = 0;
    for (; keep < reads.size(); ++keep) {
        queued_read& r = reads[keep];
        if (!r.count || r.count > reader_buffer || r.offset > size || r.count > size - r.offset) break;
        r.offset += export_start();
        if (sequential_stream::near(next, r.offset)) break;
        next = r.offset + r.count;
    }
    reads.resize(keep);
    return reads;
}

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
            if (c->other_read.exchange(false)) {
                c->ahead.drop_all(source);
                c->queued.drop_all(source);
            }
            // A stream's next requests are read ahead of it; the waiting
            // requests are read ahead of the others.
            if (const int socket = sequential ? -1 : client_socket(c); socket >= 0) {
                c->ahead.drop_all(source);
                const std::size_t most = most_reads_ahead();
                const std::size_t look = c->queued.wanted({at, count}, most);
                return c->queued.read(source, at, buffer, count,
                                      look ? waiting_reads(socket, at + count, look) : std::vector<queued_read>(),
                                      most, detail);
            }
            c->queued.drop_all(source);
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
    p.preconnect = kalo_preconnect;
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
