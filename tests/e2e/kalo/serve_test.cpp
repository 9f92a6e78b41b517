// kalo serve: a drive exported through nbdkit and read back by nbdcopy,
// qemu-img, nbdinfo and kalo --remote; TLS with a pre-shared key, clients
// at once and one killed mid-transfer, reads that fail, and the arguments.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <memory>
#include <random>
#include <sstream>
#include <thread>

#if KALO_TEST_LIBNBD
#include <libnbd.h>
#endif

#include "support.h"

namespace hosttest {
namespace {

using kalo_test::shell_quote;

std::vector<std::uint8_t> random_bytes(std::size_t size, unsigned seed) {
    std::mt19937_64 generator(seed);
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; i += 8) {
        std::uint64_t v = generator();
        std::memcpy(bytes.data() + i, &v, std::min<std::size_t>(8, size - i));
    }
    return bytes;
}

// What nbdkit's environment needs for our plugin: in a sanitized build the
// sanitizers' runtime, loaded before nbdkit (which is not built with it)
// and started before nbdkit's libraries make their locales, without the
// leak report on nbdkit's own memory at its exit.
std::vector<std::string> plugin_environment() {
    std::vector<std::string> env{"KALO_DRIVES="};
    if (*KALO_SANITIZER_PRELOAD) {
        env.push_back(std::string("LD_PRELOAD=") + KALO_SANITIZER_PRELOAD);
        env.push_back("ASAN_OPTIONS=detect_leaks=0");
    }
    return env;
}

// A TCP port nobody listens on now.
int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        throw std::runtime_error("no free port");
    ::close(fd);
    return ntohs(address.sin_port);
}

// The local addresses of the sockets listening on the port, as the kernel
// lists them in /proc/net/tcp and tcp6 (hex, as it writes them).
std::vector<std::string> listening_addresses(int port) {
    char port_hex[8];
    std::snprintf(port_hex, sizeof port_hex, "%04X", port);
    std::vector<std::string> found;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            const auto colon = local.find(':');
            if (state == "0A" && colon != std::string::npos && local.substr(colon + 1) == port_hex)
                found.push_back(local.substr(0, colon));
        }
    }
    return found;
}

bool loopback_hex(const std::string& address) {
    return address == "0100007F" || address == "00000000000000000000000001000000";
}

class serve_test : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* program : {"nbdkit", "nbdcopy", "nbdinfo"})
            if (find_program(program).empty()) GTEST_SKIP() << program << " is not installed";
        image_ = dir_.write("disk.img", image_bytes());
    }

    // 6 MiB of random bytes: the file plugin and our drive serve what the
    // disk holds, not zeros that cost nothing.
    static const std::vector<std::uint8_t>& image_bytes() {
        static const auto bytes = random_bytes(6 << 20, 19);
        return bytes;
    }

    // `kalo GLOBALS serve N --socket NAME.sock EXTRA` in the background, the
    // machine's disks left out; its stdout and stderr in NAME.out and
    // NAME.err.
    std::unique_ptr<server> serve(const std::string& name, const std::vector<std::string>& globals,
                                  const std::vector<std::string>& extra = {}) {
        const fs::path socket = dir_ / (name + ".sock");
        std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$@\" >" + shell_quote((dir_ / (name + ".out")).string()) +
                                                            " 2>" + shell_quote((dir_ / (name + ".err")).string()),
                                      "sh", "env", "LANG=C.UTF-8"};
        for (const auto& e : plugin_environment()) argv.push_back(e);
        argv.push_back(kalo());
        argv.insert(argv.end(), globals.begin(), globals.end());
        argv.insert(argv.end(), {"serve", "0", "--socket", socket.string()});
        argv.insert(argv.end(), extra.begin(), extra.end());
        return std::make_unique<server>(argv, socket);
    }

    // `kalo --disk IMAGE serve 0 --port PORT EXTRA` in the background;
    // returns once kalo has said that it serves, or has ended (its stdout
    // and stderr in NAME.out and NAME.err).
    std::unique_ptr<server> serve_tcp(const std::string& name, int port, const std::vector<std::string>& extra) {
        const fs::path out = dir_ / (name + ".out");
        std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$@\" >" + shell_quote(out.string()) + " 2>" +
                                                            shell_quote((dir_ / (name + ".err")).string()),
                                      "sh", "env", "LANG=C.UTF-8"};
        for (const auto& e : plugin_environment()) argv.push_back(e);
        argv.insert(argv.end(), {kalo(), "--disk", image_.string(), "serve", "0", "--port", std::to_string(port)});
        argv.insert(argv.end(), extra.begin(), extra.end());
        auto srv = std::make_unique<server>(argv, out);  // the file exists at once
        for (int i = 0; i < 400 && output(name, "out").empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return srv;
    }

    std::string output(const std::string& name, const char* stream) const {
        auto bytes = read_file(dir_ / (name + "." + stream));
        return std::string(bytes.begin(), bytes.end());
    }

    std::unique_ptr<server> nbdkit(const std::string& name, std::vector<std::string> args,
                                   server::errors shown = server::errors::shown) {
        return kalo_test::start_nbdkit(dir_ / (name + ".sock"), args, shown);
    }

    // The SHA-256 of what nbdcopy reads from the URI, or the error;
    // request_size 0 is nbdcopy's own.
    static std::string nbdcopy_sha(const std::string& uri, std::uint32_t request_size = 0) {
        std::vector<std::string> argv{find_program("nbdcopy")};
        if (request_size) argv.push_back("--request-size=" + std::to_string(request_size));
        argv.insert(argv.end(), {uri, "-"});
        auto r = run(argv);
        if (r.exit_code != 0) return "nbdcopy failed: " + r.err;
        return sha256_hex(bytes_of(r.out));
    }

    temp_dir dir_;
    fs::path image_;
};

// The same image as a local drive on 512- and 4096-byte sectors and as a
// remote drive behind nbdkit: every client reads the image's bytes, with
// requests small and large, the export describes the drive, and nothing
// can be written. SIGTERM and SIGINT both end the server with 0 and take
// its socket away.
TEST_F(serve_test, clients_read_the_drive_as_it_is) {
    auto file = nbdkit("file", {"file", image_.string()});
    struct source {
        const char* what;
        std::vector<std::string> globals;
        std::uint32_t sector;
        std::string name;
        int stop_signal;
    };
    const source sources[] = {
        {"local", {"--disk", image_.string()}, 512, "disk.img", SIGTERM},
        {"local 4K", {"--disk", image_.string() + "@4096"}, 4096, "disk.img", SIGINT},
        {"remote", {"--remote", file->uri()}, 512, "", SIGTERM},
    };
    const std::string expected = sha256_hex(image_bytes());
    for (const auto& s : sources) {
        SCOPED_TRACE(s.what);
        auto srv = serve("served", s.globals, {"--json"});
        const std::string uri = srv->uri();

        auto info = run({find_program("nbdinfo"), "--json", uri});
        ASSERT_EQ(info.exit_code, 0) << info.err;
        json export_info = json::parse(info.out)["exports"][0];
        if (!s.name.empty()) {
            EXPECT_EQ(export_info["description"], s.name);
        }
        EXPECT_EQ(export_info["export-size"], image_bytes().size());
        EXPECT_EQ(export_info["block_size_minimum"], s.sector);
        EXPECT_EQ(export_info["block_size_preferred"], s.sector);
        EXPECT_EQ(export_info["is_read_only"], true);
        EXPECT_EQ(export_info["can_multi_conn"], true);

        EXPECT_EQ(nbdcopy_sha(uri), expected);
        // Small requests, which the plugin serves from the windows it reads
        // ahead, large ones, which it reads straight through.
        for (std::uint32_t request : {4096u, 65536u, 4u << 20}) {
            SCOPED_TRACE(request);
            EXPECT_EQ(nbdcopy_sha(uri, std::max(request, s.sector)), expected);
        }
        // Pieces across the edges of those windows.
        for (std::uint64_t offset : {(1u << 20) - s.sector, (1u << 20) + 3 * s.sector, (5u << 20) - 7 * s.sector}) {
            SCOPED_TRACE(offset);
            auto piece = run({kalo(), "--remote", uri + "@" + std::to_string(s.sector), "read", "0", "--offset",
                              std::to_string(offset), "--length", std::to_string(5 * s.sector), "--raw"});
            EXPECT_EQ(piece.exit_code, 0) << piece.err;
            EXPECT_EQ(bytes_of(piece.out), slice(image_bytes(), offset, 5 * s.sector));
        }
        if (const std::string qemu_img = find_program("qemu-img"); !qemu_img.empty()) {
            auto q = run({qemu_img, "convert", "-f", "raw", "-O", "raw", uri, (dir_ / "qemu.img").string()});
            EXPECT_EQ(q.exit_code, 0) << q.err;
            EXPECT_EQ(sha256_hex(read_file(dir_ / "qemu.img")), expected);
        }
        auto k = run({kalo(), "--remote", uri + "@" + std::to_string(s.sector), "image", "0",
                      (dir_ / "kalo.img").string(), "--force", "--json"});
        expect_clean(k);
        EXPECT_EQ(parse(k)["sha256"], expected);

        // A write is refused and leaves the drive as it was.
        const fs::path zeros = dir_.write("zeros.img", std::vector<std::uint8_t>(1 << 20));
        EXPECT_NE(run({find_program("nbdcopy"), zeros.string(), uri}).exit_code, 0);
        EXPECT_EQ(nbdcopy_sha(uri), expected);

        EXPECT_EQ(srv->stop(s.stop_signal), 0) << output("served", "err");
        EXPECT_FALSE(fs::exists(srv->socket()));
        json ready = json::parse(output("served", "out"));
        EXPECT_EQ(ready["drive"], 0);
        EXPECT_EQ(ready["uri"], uri);
        EXPECT_EQ(ready["sector_size"], s.sector);
    }
}

// TLS with a pre-shared key: libnbd's and QEMU's clients that hold the key
// read the drive, a client without TLS is refused, and the key appears in
// nothing kalo writes.
TEST_F(serve_test, tls_with_a_pre_shared_key) {
    const std::string key = "5f3c9a17e2b84d06a1c7f0e93b2d6a48c1e5f7093a2b4c6d8e0f1a3b5c7d9e0f";
    const fs::path keys_dir = dir_ / "keys";
    fs::create_directory(keys_dir);
    const fs::path keys = keys_dir / "keys.psk";
    std::ofstream(keys) << "alice:" << key << "\n";
    fs::permissions(keys, fs::perms::owner_read | fs::perms::owner_write);
    auto srv = serve("tls", {"--disk", image_.string()}, {"--tls-psk", keys.string()});
    const std::string expected = sha256_hex(image_bytes());

    const std::string tls_uri = "nbds+unix://alice@/?socket=" + srv->socket().string() + "&tls-psk-file=" + keys.string();
    EXPECT_EQ(nbdcopy_sha(tls_uri), expected);
    EXPECT_NE(run({find_program("nbdcopy"), srv->uri(), "-"}).exit_code, 0);
    auto k = run({kalo(), "--remote", tls_uri, "image", "0", (dir_ / "kalo.img").string(), "--json"});
    expect_clean(k);
    EXPECT_EQ(parse(k)["sha256"], expected);
    if (const std::string qemu_img = find_program("qemu-img"); !qemu_img.empty()) {
        auto q = run({qemu_img, "convert", "--object",
                      "tls-creds-psk,id=tls0,endpoint=client,username=alice,dir=" + keys_dir.string(), "--image-opts",
                      "driver=nbd,path=" + srv->socket().string() + ",tls-creds=tls0", "-O", "raw",
                      (dir_ / "qemu.img").string()});
        EXPECT_EQ(q.exit_code, 0) << q.err;
        EXPECT_EQ(sha256_hex(read_file(dir_ / "qemu.img")), expected);
    }
    EXPECT_EQ(srv->stop(SIGTERM), 0);
    for (const char* stream : {"out", "err"}) EXPECT_EQ(output("tls", stream).find(key), std::string::npos) << stream;
}

// Two clients read at once; one of them is killed in the middle of its
// copy. The other gets every byte right, and the server serves a client
// that comes afterwards. The drive is a remote one behind a slow server,
// so that the copies take long enough to overlap.
TEST_F(serve_test, a_client_killed_mid_transfer_leaves_the_others_served) {
    // One connection with one thread and requests of at most 256 KiB: each
    // request of the drive waits its turn, and the drive's read of the
    // whole image takes about 0.5 s.
    auto slow = nbdkit("slow", {"-t", "1", "--filter=blocksize-policy", "--filter=delay", "file", image_.string(),
                                "delay-read=20ms", "blocksize-maximum=262144"});
    auto srv = serve("busy", {"--connections", "1", "--remote", slow->uri()});
    const std::string expected = sha256_hex(image_bytes());
    auto survivor = std::async(std::launch::async, [&] { return nbdcopy_sha(srv->uri()); });
    run_options short_life;
    short_life.deadline = std::chrono::milliseconds(300);
    auto killed = run({find_program("nbdcopy"), srv->uri(), (dir_ / "killed.img").string()}, short_life);
    EXPECT_TRUE(killed.timed_out) << "the copy to be killed ended first: " << killed.exit_code;
    EXPECT_NE(read_file(dir_ / "killed.img"), image_bytes()) << "the killed copy was complete";
    EXPECT_EQ(survivor.get(), expected);
    EXPECT_EQ(nbdcopy_sha(srv->uri()), expected);
    EXPECT_EQ(srv->stop(SIGTERM), 0) << output("busy", "err");
}

// A drive whose reads fail: the server answers those requests with EIO and
// serves the readable ranges as they are, never other bytes in their place.
TEST_F(serve_test, failed_reads_answer_eio) {
    const fs::path map = dir_ / "map";
    std::ofstream(map) << "# Mapfile. Created by GNU ddrescue version 1.25\n"
                          "0x00000000     +               1\n"
                          "0x00000000  0x00100000  +\n"
                          "0x00100000  0x00100000  -\n"
                          "0x00200000  0x00400000  +\n";
    auto partly = nbdkit("partly", {"--filter=ddrescue", "file", image_.string(), "ddrescue-mapfile=" + map.string()},
                         server::errors::hidden);
    auto never = nbdkit("never", {"--filter=error", "file", image_.string(), "error-rate=100%", "error-pread=EIO"},
                        server::errors::hidden);
    struct source_case {
        const char* what;
        server* remote;
        bool has_good_range;
    };
    for (const source_case& c : {source_case{"bad range", partly.get(), true}, source_case{"every read", never.get(), false}}) {
        SCOPED_TRACE(c.what);
        auto srv = serve("failing", {"--remote", c.remote->uri(), "--io-timeout", "5"});
        auto read = [&](const char* offset, const char* length) {
            return run({kalo(), "--remote", srv->uri(), "read", "0", "--offset", offset, "--length", length, "--raw"});
        };
        if (c.has_good_range) {
            auto good = read("0", "1M");
            EXPECT_EQ(good.exit_code, 0) << good.err;
            EXPECT_EQ(bytes_of(good.out), slice(image_bytes(), 0, 1 << 20));
            auto after = read("2M", "64K");
            EXPECT_EQ(bytes_of(after.out), slice(image_bytes(), 2 << 20, 64 << 10));
        }
        auto bad = read("1M", "4096");
        expect_error(bad, 1, "Input/output error");
        auto copy = run({find_program("nbdcopy"), srv->uri(), (dir_ / "copy.img").string()});
        EXPECT_NE(copy.exit_code, 0);
        EXPECT_NE(copy.err.find("Input/output error"), std::string::npos) << copy.err;
        EXPECT_EQ(srv->stop(SIGTERM), 0);
    }
}

#if KALO_TEST_LIBNBD
// One NBD connection that lives across the reads of a test.
class nbd_client {
public:
    explicit nbd_client(const std::string& uri) : h_(nbd_create()) {
        if (!h_ || nbd_connect_uri(h_, uri.c_str()) == -1) throw std::runtime_error(nbd_get_error());
    }
    ~nbd_client() {
        nbd_shutdown(h_, 0);
        nbd_close(h_);
    }
    nbd_client(const nbd_client&) = delete;
    nbd_client& operator=(const nbd_client&) = delete;
    // The bytes, or nothing when the server answered with an error.
    std::optional<std::vector<std::uint8_t>> read(std::uint64_t offset, std::size_t count) {
        std::vector<std::uint8_t> bytes(count);
        if (nbd_pread(h_, bytes.data(), count, offset, 0) == -1) return std::nullopt;
        return bytes;
    }
    // The ranges asked for all at once, each request sent as soon as it is
    // made; the bytes of each, or nothing for one the server failed.
    std::vector<std::optional<std::vector<std::uint8_t>>> read_at_once(
        const std::vector<std::pair<std::uint64_t, std::size_t>>& ranges) {
        std::vector<std::vector<std::uint8_t>> buffers;
        std::vector<std::int64_t> cookies;
        for (const auto& [offset, count] : ranges) {
            buffers.emplace_back(count);
            cookies.push_back(nbd_aio_pread(h_, buffers.back().data(), count, offset, NBD_NULL_COMPLETION, 0));
            if (cookies.back() == -1) throw std::runtime_error(nbd_get_error());
        }
        while (nbd_aio_in_flight(h_) > 0)
            if (nbd_poll(h_, -1) == -1) throw std::runtime_error(nbd_get_error());
        std::vector<std::optional<std::vector<std::uint8_t>>> got;
        for (std::size_t i = 0; i < cookies.size(); ++i) {
            if (nbd_aio_command_completed(h_, cookies[i]) == 1) got.emplace_back(std::move(buffers[i]));
            else got.emplace_back(std::nullopt);
        }
        return got;
    }

private:
    nbd_handle* h_;
};

// The image changes under a running server: 4 KiB in place inside the
// range a client's first small read had the server read ahead, then the
// image is cut short. The same client reading the changed range again, a
// new client, and the same client a moment later all read the bytes the
// image holds now, and reads past its new end fail, as they do from
// nbdkit's file plugin.
TEST_F(serve_test, a_drive_changed_under_the_server_is_read_as_it_is_now) {
    for (const std::string globals : {"", "@4096"}) {
        SCOPED_TRACE("--disk IMAGE" + globals);
        image_ = dir_.write("disk.img", image_bytes());
        std::vector<std::uint8_t> now = image_bytes();
        auto change = [&](std::uint64_t offset, unsigned seed) {
            const auto bytes = random_bytes(4096, seed);
            std::memcpy(now.data() + offset, bytes.data(), bytes.size());
            std::fstream file(image_, std::ios::in | std::ios::out | std::ios::binary);
            file.seekp(static_cast<std::streamoff>(offset));
            file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        };
        auto srv = serve("changing", {"--disk", image_.string() + globals});
        {
            nbd_client first(srv->uri());
            EXPECT_EQ(first.read(64 << 10, 4096), slice(now, 64 << 10, 4096));
            change(64 << 10, 1);
            change(512 << 10, 2);
            EXPECT_EQ(first.read(64 << 10, 4096), slice(now, 64 << 10, 4096)) << "the same client, the same range";
            nbd_client second(srv->uri());
            EXPECT_EQ(second.read(512 << 10, 4096), slice(now, 512 << 10, 4096)) << "a new client";
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            EXPECT_EQ(first.read(512 << 10, 4096), slice(now, 512 << 10, 4096)) << "the same client, a moment later";
            EXPECT_EQ(nbdcopy_sha(srv->uri()), sha256_hex(now));

            // Large requests of a stream, whose next ones are read ahead:
            // whatever comes between, the next one is read anew.
            constexpr std::uint64_t large = 256 << 10, base = 4 << 20, next = base + 2 * large;
            enum class between { pause, read_elsewhere, small_read_on, larger_read_up_to_it };
            const std::pair<between, const char*> cases[] = {
                {between::pause, "a stream paused"},
                {between::read_elsewhere, "a small read elsewhere"},
                {between::small_read_on, "a small read where the stream goes on"},
                {between::larger_read_up_to_it, "a read larger than a reader's buffer, up to where it goes on"},
            };
            unsigned seed = 3;
            for (const auto& [what, name] : cases) {
                SCOPED_TRACE(name);
                nbd_client stream(srv->uri());
                EXPECT_EQ(stream.read(base, large), slice(now, base, large));
                EXPECT_EQ(stream.read(base + large, large), slice(now, base + large, large));
                change(next, seed++);
                switch (what) {
                    case between::pause: std::this_thread::sleep_for(std::chrono::milliseconds(300)); break;
                    case between::read_elsewhere: EXPECT_EQ(stream.read(0, 4096), slice(now, 0, 4096)); break;
                    case between::small_read_on: EXPECT_EQ(stream.read(next, 4096), slice(now, next, 4096)); break;
                    case between::larger_read_up_to_it:
                        EXPECT_EQ(stream.read(next - 8 * large, 8 * large), slice(now, next - 8 * large, 8 * large));
                        break;
                }
                EXPECT_EQ(stream.read(next, large), slice(now, next, large));
            }

            // Cut short within a range the second client's next read reads ahead.
            EXPECT_EQ(second.read(2 << 20, 4096), slice(now, 2 << 20, 4096));
            fs::resize_file(image_, 2 << 20);
            EXPECT_FALSE(second.read(2 << 20, 4096)) << "a range read before, past the new end";
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            EXPECT_FALSE(second.read((2 << 20) + (256 << 10), 4096)) << "a range not read yet, past the new end";
            EXPECT_EQ(second.read(0, 4096), slice(now, 0, 4096));
        }
        EXPECT_EQ(srv->stop(SIGTERM), 0) << output("changing", "err");
    }
}

// A client with many requests in flight: nbdkit answers a connection's
// requests in turn (one thread a connection, as kalo serve runs it), and
// the requests waiting behind the one answered are read at once. Batches
// of random reads, the image's pages dropped before each so that the
// drive is slow, or left in memory, where the requests waiting are read
// in batches; the image changes between batches. Each request gets the
// bytes the image held when it was sent, whatever its size (up to 2 MiB,
// more than a reader takes at once); some were served from reads sent
// ahead (nbdkit's debug line at the connection's end says how many). So
// does an export of a part of the drive, whose offsets are not the
// drive's; with several nbdkit threads a connection the bytes are as
// right.
TEST_F(serve_test, requests_waiting_in_the_socket_are_read_at_once_each_for_its_own) {
    const std::string plugin = (fs::path(kalo()).parent_path() / ".." / "lib" / "nbdkit-kalo-plugin.so").string();
    std::vector<std::uint8_t> now = image_bytes();
    std::mt19937 generator(5);
    struct server_case {
        const char* threads;
        std::uint64_t part_offset, part_length;  // 0 0: the whole drive
        bool cold;                               // the image's pages dropped before each batch
    };
    const server_case cases[] = {{"1", 0, 0, true}, {"1", 1 << 20, 4 << 20, true}, {"4", 0, 0, true},
                                 {"1", 0, 0, false}, {"1", 1 << 20, 4 << 20, false}};
    for (const auto& [threads, part_offset, part_length, cold] : cases) {
        SCOPED_TRACE(std::string("nbdkit -t ") + threads + ", part at " + std::to_string(part_offset) +
                     (cold ? ", cold" : ", in memory"));
        const std::uint64_t exported = part_length ? part_length : now.size();
        image_ = dir_.write("disk.img", now);
        const fs::path socket = dir_ / "queued.sock", log = dir_ / "queued.err";
        std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$@\" 2>" + shell_quote(log.string()), "sh", "/usr/bin/env"};
        for (const auto& e : plugin_environment()) argv.push_back(e);
        argv.insert(argv.end(), {find_program("nbdkit"), "-f", "-v", "--exit-with-parent", "-t", threads, "-U",
                                 socket.string(), plugin, "drive=0", "disk=" + image_.string()});
        if (part_length)
            argv.insert(argv.end(), {"offset=" + std::to_string(part_offset), "length=" + std::to_string(part_length)});
        {
            server srv(argv, socket);
            nbd_client client(srv.uri());
            for (int batch = 0; batch < 4; ++batch) {
                SCOPED_TRACE(batch);
                std::vector<std::pair<std::uint64_t, std::size_t>> ranges;
                // The first, of 2 MiB, keeps the server busy while the
                // client sends the others: they wait behind it.
                for (int i = 0; i < 64; ++i) {
                    const std::size_t count = i % 16 == 0 ? (2u << 20) : 4096u << (i % 3);
                    ranges.emplace_back(std::uniform_int_distribution<std::uint64_t>(0, (exported - count) / 4096)(generator) * 4096,
                                        count);
                }
                if (cold) {
                    const int fd = ::open(image_.c_str(), O_RDONLY);
                    ASSERT_GE(fd, 0);
                    ::fdatasync(fd);  // only pages written back can be dropped
                    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
                    ::close(fd);
                }
                const auto got = client.read_at_once(ranges);
                for (std::size_t i = 0; i < ranges.size(); ++i)
                    ASSERT_EQ(got[i], slice(now, part_offset + ranges[i].first, ranges[i].second)) << ranges[i].first;
                // The image changes where the next batch may read; the next
                // batch comes after the moment for which the windows of
                // small sequential requests may serve what they read before.
                now = random_bytes(now.size(), 100 + static_cast<unsigned>(batch));
                std::ofstream(image_, std::ios::binary | std::ios::in | std::ios::out)
                    .write(reinterpret_cast<const char*>(now.data()), static_cast<std::streamsize>(now.size()));
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
        std::ifstream in(log);
        std::uint64_t served = 0, batched = 0;
        for (std::string line; std::getline(in, line);)
            if (const auto at = line.find("requests served from reads sent ahead"); at != std::string::npos) {
                const auto colon = line.rfind(": ", at);
                served += std::stoull(line.substr(colon + 2));
                if (const auto in_batches = line.find(", ", at); in_batches != std::string::npos)
                    batched += std::stoull(line.substr(in_batches + 2));
            }
        if (std::string(threads) == "1") {
            EXPECT_GT(served, 0u) << "no request was served from a read sent ahead";
            // From memory, some come from batches. Not in a build with
            // the sanitizers, whose readers take longer for a read of the
            // page cache than a trip to a reader takes, as a disk does.
            if (!cold && !*KALO_SANITIZER_PRELOAD) EXPECT_GT(batched, 0u) << served << " served, none from batches";
        }
    }
}

// A remote drive behind a server that takes one client at a time
// (qemu-nbd's default) is served: one reader holds the one connection
// there is, and clients at once are answered through it.
TEST_F(serve_test, a_remote_server_of_one_client_is_served) {
    const std::string qemu_nbd = find_program("qemu-nbd");
    if (qemu_nbd.empty()) GTEST_SKIP() << "qemu-nbd is not installed";
    const fs::path socket = dir_ / "qemu.sock";
    server single({qemu_nbd, "-t", "-r", "-f", "raw", "-k", socket.string(), image_.string()}, socket);
    std::unique_ptr<server> srv;
    ASSERT_NO_THROW(srv = serve("single", {"--remote", single.uri()})) << output("single", "err");
    const std::string expected = sha256_hex(image_bytes());
    auto other = std::async(std::launch::async, [&] { return nbdcopy_sha(srv->uri(), 65536); });
    EXPECT_EQ(nbdcopy_sha(srv->uri()), expected);
    EXPECT_EQ(other.get(), expected);
    EXPECT_EQ(srv->stop(SIGTERM), 0) << output("single", "err");
}

// The ranges a drive behind nbdkit's log filter was asked for, in order.
std::vector<std::pair<std::uint64_t, std::uint64_t>> logged_reads(const fs::path& log) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> reads;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        const auto offset = line.find(" offset=0x"), count = line.find(" count=0x");
        if (line.find(" Read ") == std::string::npos || offset == std::string::npos || count == std::string::npos)
            continue;
        reads.emplace_back(std::stoull(line.substr(offset + 10), nullptr, 16), std::stoull(line.substr(count + 9), nullptr, 16));
    }
    return reads;
}

// Which reads a client's requests become, seen from a remote drive's own
// server: a 4 KiB read far from the one before reads those 4 KiB and no
// window around them; small reads one after another are read ahead in
// few large reads; several clients at once each get their own bytes.
TEST_F(serve_test, only_sequential_reads_are_read_ahead) {
    const fs::path log = dir_ / "reads.log";
    auto logged = nbdkit("logged", {"--filter=log", "file", image_.string(), "logfile=" + log.string()});
    auto srv = serve("ahead", {"--remote", logged->uri()});
    {
        nbd_client client(srv->uri());
        std::size_t seen = logged_reads(log).size();
        for (std::uint64_t offset : {3u << 20, (5u << 20) + 8192, 1u << 20, (3u << 20) + (1u << 19)}) {
            SCOPED_TRACE(offset);
            EXPECT_EQ(client.read(offset, 4096), slice(image_bytes(), offset, 4096));
            const auto reads = logged_reads(log);
            ASSERT_EQ(reads.size(), seen + 1);
            EXPECT_EQ(reads.back(), std::make_pair(offset, std::uint64_t{4096}));
            seen = reads.size();
        }
        // 256 reads of 4 KiB in a row: the first reads itself, the rest
        // come from windows, which the remote drive reads in pieces of
        // 64 KiB and more, each byte once.
        for (std::uint64_t offset = 0; offset < (1u << 20); offset += 4096)
            ASSERT_EQ(client.read(offset, 4096), slice(image_bytes(), offset, 4096)) << offset;
        const auto reads = logged_reads(log);
        ASSERT_GT(reads.size(), seen);
        EXPECT_EQ(reads[seen], std::make_pair(std::uint64_t{0}, std::uint64_t{4096}));
        std::uint64_t bytes = 0;
        for (std::size_t i = seen + 1; i < reads.size(); ++i) {
            EXPECT_GE(reads[i].second, 64u << 10) << reads[i].first;
            bytes += reads[i].second;
        }
        EXPECT_LE(bytes, image_bytes().size());
        EXPECT_LT(reads.size() - seen, 64u);
    }

    // Four clients at once, each reading its own quarter in small and
    // large requests: every byte comes right.
    std::vector<std::future<bool>> readers;
    for (std::uint64_t q = 0; q < 4; ++q) {
        readers.push_back(std::async(std::launch::async, [&, q] {
            nbd_client own(srv->uri());
            const std::uint64_t quarter = image_bytes().size() / 4;
            bool right = true;
            for (std::uint64_t at = q * quarter, step = 4096; at < (q + 1) * quarter; at += step, step = step == 4096 ? 65536 : 4096) {
                const std::uint64_t n = std::min(step, (q + 1) * quarter - at);
                right = right && own.read(at, n) == slice(image_bytes(), at, n);
            }
            return right;
        }));
    }
    for (auto& r : readers) EXPECT_TRUE(r.get());
    EXPECT_EQ(srv->stop(SIGTERM), 0) << output("ahead", "err");
}
#endif

// serve --port listens on the loopback address unless --listen names
// another; beyond loopback without TLS it says so in one warning line, and
// the URI it prints reaches the export.
TEST_F(serve_test, the_port_listens_on_loopback_unless_told_otherwise) {
    const std::string keys = dir_.write("keys.psk", bytes_of("alice:5f3c9a17e2b84d06a1c7f0e93b2d6a48\n")).string();
    fs::permissions(keys, fs::perms::owner_read | fs::perms::owner_write);
    struct listen_case {
        std::vector<std::string> extra;
        bool loopback_only;
        bool warned;
    };
    const listen_case cases[] = {
        {{}, true, false},
        {{"--listen", "127.0.0.1"}, true, false},
        {{"--listen", "localhost"}, true, false},
        {{"--listen", "0.0.0.0"}, false, true},
        {{"--listen", "0.0.0.0", "--tls-psk", keys}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extra.empty() ? std::string("no --listen") : c.extra[1] + (c.extra.size() > 2 ? " TLS" : ""));
        const int port = free_port();
        std::vector<std::string> extra = c.extra;
        extra.push_back("--json");
        auto srv = serve_tcp("tcp", port, extra);
        const auto listening = listening_addresses(port);
        ASSERT_FALSE(listening.empty()) << output("tcp", "err");
        for (const auto& address : listening) EXPECT_EQ(loopback_hex(address), c.loopback_only) << address;
        const json ready = json::parse(output("tcp", "out"));
        if (c.extra.size() <= 2) {
            auto info = run({find_program("nbdinfo"), "--size", ready["uri"].get<std::string>()});
            EXPECT_EQ(info.exit_code, 0) << ready["uri"] << info.err;
            EXPECT_EQ(info.out, std::to_string(image_bytes().size()) + "\n");
        }
        EXPECT_EQ(srv->stop(SIGTERM), 0) << output("tcp", "err");
        const std::string err = output("tcp", "err");
        EXPECT_EQ(err.find("kalo: warning: serving on 0.0.0.0 beyond the loopback address without TLS") == 0, c.warned)
            << err;
        EXPECT_EQ(ready.contains("warnings"), c.warned) << ready;
        if (c.warned) {
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        }
    }
}

// Socket paths with characters a URI reserves: the printed URI reaches the
// export, and the text line shows no raw control character.
TEST_F(serve_test, the_uri_of_a_socket_is_percent_encoded) {
    for (const std::string name : {"a&b", "c#d", "e%41", "f g", "h?i", "j\nk", "l+m;n=o"}) {
        SCOPED_TRACE(name);
        // The text line for the name that would break it; every name in JSON.
        for (const bool as_json : {true, false}) {
            if (!as_json && name != "j\nk") continue;
            auto srv = serve(name, {"--disk", image_.string()}, as_json ? std::vector<std::string>{"--json"}
                                                                         : std::vector<std::string>{});
            for (int i = 0; i < 400 && output(name, "out").empty(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            const std::string out = output(name, "out");
            std::string uri;
            if (as_json) {
                uri = json::parse(out)["uri"];
            } else {
                EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
                uri = out.substr(out.rfind(' ') + 1);
                uri.pop_back();
            }
            auto info = run({find_program("nbdinfo"), "--size", uri});
            EXPECT_EQ(info.exit_code, 0) << uri << " " << info.err;
            EXPECT_EQ(info.out, std::to_string(image_bytes().size()) + "\n") << uri;
            EXPECT_EQ(srv->stop(SIGTERM), 0);
        }
    }
}

// The plugin under nbdkit without kalo: drive=N (or N alone) and the
// drive source's parameters; it serves the empty export name and the one
// given with export=, refuses others, and refuses to start without a drive
// it can read.
TEST_F(serve_test, the_plugin_runs_under_nbdkit_by_itself) {
    const std::string plugin = (fs::path(kalo()).parent_path() / ".." / "lib" / "nbdkit-kalo-plugin.so").string();
    const std::string expected = sha256_hex(image_bytes());
    for (const std::string drive : {"drive=0", "0"}) {
        SCOPED_TRACE(drive);
        const fs::path socket = dir_ / "plugin.sock";
        std::vector<std::string> argv{"/usr/bin/env"};
        for (const auto& e : plugin_environment()) argv.push_back(e);
        argv.insert(argv.end(), {find_program("nbdkit"), "-f", "--exit-with-parent", "-U", socket.string(), plugin, drive,
                                 "disk=" + image_.string(), "export=evidence"});
        server srv_process(argv, socket);
        server* srv = &srv_process;
        EXPECT_EQ(nbdcopy_sha(srv->uri()), expected);
        EXPECT_EQ(nbdcopy_sha(srv->uri("evidence")), expected);
        EXPECT_NE(nbdcopy_sha(srv->uri("other")), expected);
        // SIGTERM ends it, with 0 (-1: it had to be killed).
        EXPECT_EQ(srv->stop(SIGTERM), 0);
    }
    struct refusal {
        std::vector<std::string> params;
        const char* part;
    };
    const refusal refusals[] = {
        {{"disk=" + image_.string()}, "drive=N is needed"},
        {{"drive=256", "disk=" + image_.string()}, "drive=256"},
        {{"drive=1", "disk=" + image_.string()}, "there is no drive 1"},
        {{"drive=0", "disk=" + image_.string(), "size=1"}, "unknown parameter 'size'"},
        {{"drive=0", "disk=" + image_.string(), "connections=0"}, "connections=0"},
        {{"drive=0", "disk=" + image_.string(), "offset=512"}, "go together"},
        {{"drive=0", "disk=" + image_.string(), "offset=x", "length=512"}, "offset=x"},
        {{"drive=0", "disk=" + image_.string(), "offset=6291456", "length=512"}, "past the end of the drive"},
        {{"drive=0", "disk=" + image_.string(), "offset=100", "length=512"}, "multiples of the drive's sector size"},
    };
    for (const auto& r : refusals) {
        std::vector<std::string> argv{"/usr/bin/env"};
        for (const auto& e : plugin_environment()) argv.push_back(e);
        argv.insert(argv.end(), {find_program("nbdkit"), "-f", "-U", (dir_ / "refused.sock").string(), plugin});
        argv.insert(argv.end(), r.params.begin(), r.params.end());
        auto result = run(argv);
        EXPECT_EQ(result.exit_code, 1) << r.part;
        EXPECT_NE(result.err.find(r.part), std::string::npos) << result.err;
    }
}

// --partition exports one partition of a sample disk: clients see its size
// and its bytes, the document names it.
TEST_F(serve_test, a_partition_is_served_as_the_whole_export) {
    const fs::path sample = samples() / "mbr.img";
    const auto disk = read_file(sample);
    const std::uint64_t start = 8192 * 512, length = 2048 * 512;  // the first logical drive
    for (const std::string name : {"p5", "3"}) {
        SCOPED_TRACE(name);
        auto srv = serve("part", {"--disk", sample.string()}, {"--partition", name, "--json"});
        auto info = run({find_program("nbdinfo"), "--size", srv->uri()});
        EXPECT_EQ(info.out, std::to_string(length) + "\n") << info.err;
        EXPECT_EQ(nbdcopy_sha(srv->uri()), sha256_hex(slice(disk, start, length)));
        // Reads at the export's end stay inside the partition.
        auto tail = run({kalo(), "--remote", srv->uri(), "read", "0", "--offset", std::to_string(length - 1024),
                         "--length", "1024", "--raw"});
        EXPECT_EQ(bytes_of(tail.out), slice(disk, start + length - 1024, 1024)) << tail.err;
        EXPECT_EQ(srv->stop(SIGTERM), 0) << output("part", "err");
        json ready = json::parse(output("part", "out"));
        EXPECT_EQ(ready["size"], length);
        EXPECT_EQ(ready["partition"]["number"], 3);
        EXPECT_EQ(ready["partition"]["linux_name"], "p5");
        EXPECT_EQ(ready["partition"]["start"], start);
    }
}

// Bad usage ends with 2 and one line; a drive that is not there or a
// socket path that is taken with 1; neither starts a server.
// nbdkit that cannot start (its port taken) is one line of kalo's with
// nbdkit's reason in it; nbdkit's own lines go to the --log file.
TEST_F(serve_test, a_server_that_cannot_start_is_one_line) {
    const int port = free_port();
    auto first = serve_tcp("first", port, {});
    ASSERT_FALSE(listening_addresses(port).empty()) << output("first", "err");
    const fs::path log = dir_ / "kalo.log";
    run_options o;
    for (const auto& e : plugin_environment()) {
        const auto eq = e.find('=');
        o.env[e.substr(0, eq)] = e.substr(eq + 1);
    }
    auto r = run({kalo(), "--disk", image_.string(), "--log", log.string(), "serve", "0", "--port", std::to_string(port)}, o);
    expect_error(r, 1, "nbdkit could not start serving");
    EXPECT_NE(r.err.find("Address already in use"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("nbdkit: "), std::string::npos) << r.err;
    const auto kept = read_file(log);
    EXPECT_NE(std::string(kept.begin(), kept.end()).find("nbdkit: "), std::string::npos);
}

// A kalo serve killed with SIGKILL leaves its socket and its private
// folder: the same command serves again, and the folder goes; a folder of a
// kalo serve still running stays.
TEST_F(serve_test, a_killed_serve_is_cleaned_up_by_the_next_one) {
    const fs::path tmp = dir_ / "tmp";
    fs::create_directory(tmp);
    const fs::path socket = dir_ / "again.sock", other = dir_ / "other.sock";
    auto command = [&](const fs::path& at) {
        std::vector<std::string> argv{"env", "LANG=C.UTF-8", "TMPDIR=" + tmp.string()};
        for (const auto& e : plugin_environment()) argv.push_back(e);
        argv.insert(argv.end(), {kalo(), "--disk", image_.string(), "serve", "0", "--socket", at.string()});
        return argv;
    };
    auto folders = [&] {
        std::set<std::string> found;
        for (const auto& e : fs::directory_iterator(tmp)) found.insert(e.path().filename().string());
        return found;
    };
    server running(command(other), other, server::errors::hidden);
    const auto running_folders = folders();
    ASSERT_EQ(running_folders.size(), 1u);
    {
        server killed(command(socket), socket, server::errors::hidden);
        killed.kill_now();
    }
    // nbdkit goes with its parent; what it leaves is the test's case.
    for (int i = 0; i < 100 && fs::exists(socket) && !kalo_test::shell("nbdinfo --size " +
                                                                       shell_quote("nbd+unix:///?socket=" + socket.string()) +
                                                                       " >/dev/null 2>&1");
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(folders().size(), 2u) << "the killed serve's folder";
    server again(command(socket), socket, server::errors::hidden);
    EXPECT_EQ(nbdcopy_sha(again.uri()), sha256_hex(image_bytes()));
    const auto now = folders();
    EXPECT_EQ(now.size(), 2u);
    for (const auto& f : running_folders) EXPECT_EQ(now.count(f), 1u) << "the running serve's folder " << f;
    EXPECT_EQ(nbdcopy_sha(running.uri()), sha256_hex(image_bytes()));
}

TEST_F(serve_test, arguments_are_checked_before_anything_is_served) {
    const fs::path socket = dir_ / "s.sock";
    const std::string taken = dir_.write("taken", std::vector<std::uint8_t>(1)).string();
    const std::string keys = dir_.write("keys.psk", bytes_of("alice:00\n")).string();
    struct usage_case {
        std::vector<std::string> args;
        int code;
        const char* part;
    };
    const usage_case cases[] = {
        {{"serve", "0"}, 2, "--socket PATH or --port PORT"},
        {{"serve", "--socket", socket.string()}, 2, "N is required"},
        {{"serve", "zero", "--socket", socket.string()}, 2, "zero"},
        {{"serve", "0", "--socket", socket.string(), "--port", "10809"}, 2, "excludes"},
        {{"serve", "0", "--port", "0"}, 2, "--port"},
        {{"serve", "0", "--port", "65536"}, 2, "--port"},
        {{"serve", "0", "--socket", ""}, 2, "--socket needs a path"},
        {{"serve", "0", "--socket", (dir_ / std::string(120, 's')).string()}, 2, "at most 107 bytes"},
        {{"serve", "0", "--socket", (dir_ / "no" / "s.sock").string()}, 2, "there is no folder"},
        {{"serve", "0", "--socket", socket.string(), "--export-name", std::string(4097, 'e')}, 2, "at most 4096"},
        {{"serve", "0", "--socket", socket.string(), "--tls-psk", keys, "--tls-certificates", dir_.path().string()},
         2, "excludes"},
        {{"serve", "0", "--socket", socket.string(), "--tls-psk", (dir_ / "missing.psk").string()}, 2, "--tls-psk"},
        {{"serve", "0", "--socket", socket.string(), "--tls-certificates", keys}, 2, "not a folder"},
        {{"serve", "0", "--listen", "0.0.0.0", "--socket", socket.string()}, 2, "--listen"},
        {{"serve", "0", "--listen", "0.0.0.0"}, 2, "--socket PATH or --port PORT"},
        {{"serve", "0", "--port", "10809", "--listen", ""}, 2, "--listen"},
        {{"serve", "0", "--port", "10809", "--listen", "a b"}, 2, "not an IP address or host name"},
        {{"serve", "0", "--port", "10809", "--listen", "-i"}, 2, "--listen"},
        {{"serve", "0", "--socket", taken}, 1, "exists already"},
        {{"serve", "1", "--socket", socket.string()}, 1, "there is no drive 1"},
        {{"serve", "0", "--socket", socket.string(), "--partition", "1"}, 2, "has no partitions"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{kalo(), "--disk", image_.string()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.args.size() > 3 ? c.args[2] + " " + c.args[3] : c.args.back());
        auto r = run(argv, no_machine_disks());
        expect_error(r, c.code, c.part);
        EXPECT_FALSE(fs::exists(socket));
    }
    // The key file's contents never appear in a message.
    auto r = run({kalo(), "--disk", image_.string(), "serve", "0", "--socket", taken, "--tls-psk", keys},
                 no_machine_disks());
    EXPECT_EQ(r.err.find("alice:00"), std::string::npos);
}

}  // namespace
}  // namespace hosttest
