// Remote drives: the sample disks through the remote disk service, as NBD
// exports of nbdkit and qemu-nbd and as image paths; TLS, unreadable
// ranges, servers that die or stop answering, and the NBD module.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>

#include "support.h"

namespace hosttest {
namespace {

class remote_test : public ::testing::Test {
protected:
    void SetUp() override {
        qemu_nbd_ = find_program("qemu-nbd");
        if (find_program("nbdkit").empty()) GTEST_SKIP() << "nbdkit is not installed";
    }

    std::unique_ptr<server> nbdkit(const std::string& name, std::vector<std::string> args) {
        return kalo_test::start_nbdkit(dir_ / (name + ".sock"), args);
    }

    std::string qemu_nbd_;
    temp_dir dir_;
};

// The same three samples through the remote disk service, as NBD exports
// of nbdkit and qemu-nbd and as a plain image path: everything kalo shows
// is what it shows for the local drives.
TEST_F(remote_test, drives_match_the_local_ones) {
    if (qemu_nbd_.empty()) GTEST_SKIP() << "qemu-nbd is not installed";
    auto mbr = nbdkit("mbr", {"file", (samples() / "mbr.img").string()});
    fs::path qemu_socket = dir_ / "qemu.sock";
    server gpt({qemu_nbd_, "-t", "-r", "-f", "raw", "-k", qemu_socket.string(), "-x", "gpt", "-D", "GPT sample",
                (samples() / "gpt.img").string()},
               qemu_socket);
    auto gpt4k = nbdkit("gpt4k", {"file", (samples() / "gpt4k.img").string()});
    const std::vector<std::string> remotes[] = {
        {mbr->uri(), gpt.uri("gpt"), gpt4k->uri() + "@4096"},
        {(samples() / "mbr.img").string(), (samples() / "gpt.img").string(), disk_argument(sample_disks[2])},
    };
    for (const auto& uris : remotes) {
        SCOPED_TRACE(uris[0]);
        auto remote = [&](std::vector<std::string> args) {
            std::vector<std::string> argv{kalo()};
            for (const auto& u : uris) {
                argv.push_back("--remote");
                argv.push_back(u);
            }
            argv.insert(argv.end(), args.begin(), args.end());
            return run(argv);
        };
        auto r = remote({"list", "--json"});
        expect_clean(r);
        json doc = parse(r);
        EXPECT_EQ(doc["mode"], "remote");
        ASSERT_EQ(doc["drives"].size(), 3u);
        json local_doc = parse(kalo_local({"list", "--json"}));
        for (std::size_t i = 0; i < 3; ++i) {
            for (const char* key : {"size", "sector_size", "readable"})
                EXPECT_EQ(doc["drives"][i][key], local_doc["drives"][i][key]) << key << " of drive " << i;
        }
        // Names: the export's description, or the image path.
        EXPECT_EQ(doc["drives"][1]["name"], uris[1] == gpt.uri("gpt") ? "GPT sample" : uris[1]);

        for (std::size_t i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            auto lr = remote({"layout", std::to_string(i), "--json"});
            expect_clean(lr);
            json ours = parse(lr), theirs = parse(kalo_local({"layout", std::to_string(i), "--json"}));
            ours.erase("name");
            theirs.erase("name");
            EXPECT_EQ(ours, theirs);

            auto rr = remote({"read", std::to_string(i), "--offset", "1M", "--length", "3M", "--raw"});
            expect_clean(rr);
            EXPECT_EQ(bytes_of(rr.out), slice(read_file(samples() / sample_disks[i].file), 1 << 20, 3 << 20));

            temp_dir out;
            auto ir = remote({"image", std::to_string(i), (out / "copy.img").string(), "--json"});
            expect_clean(ir);
            const auto image = read_file(samples() / sample_disks[i].file);
            EXPECT_EQ(parse(ir)["sha256"], sha256_hex(image));
            EXPECT_EQ(read_file(out / "copy.img"), image);
        }
        expect_error(remote({"layout", "3"}), 1, "there is no drive 3");
    }
}

// TLS with a pre-shared key: nbds+unix:// reads the export, the plain URI is
// refused by the server.
TEST_F(remote_test, tls_exports) {
    fs::path keys = dir_ / "keys.psk";
    std::ofstream(keys) << "alice:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\n";
    fs::permissions(keys, fs::perms::owner_read | fs::perms::owner_write);
    auto srv = nbdkit("tls", {"--tls=require", "--tls-psk=" + keys.string(), "file", (samples() / "gpt.img").string()});
    const std::string uri = "nbds+unix://alice@/?socket=" + srv->socket().string() + "&tls-psk-file=" + keys.string();
    temp_dir out;
    auto r = run({kalo(), "--remote", uri, "image", "0", (out / "copy.img").string(), "--json"});
    if (r.exit_code != 0 && r.err.find("without TLS") != std::string::npos) GTEST_SKIP() << r.err;
    expect_clean(r);
    EXPECT_EQ(parse(r)["sha256"], sha256_hex(read_file(samples() / "gpt.img")));
    expect_error(run({kalo(), "--remote", srv->uri(), "list"}), 1, "TLS");
}

// nbdkit's ddrescue filter fails reads of the ranges its map marks bad.
TEST_F(remote_test, an_unreadable_range_is_reported_or_filled_with_zeros) {
    fs::path map = dir_ / "map";
    std::ofstream(map) << "# Mapfile. Created by GNU ddrescue version 1.25\n"
                          "0x00000000     +               1\n"
                          "0x00000000  0x00180000  +\n"
                          "0x00180000  0x00001000  -\n"
                          "0x00181000  0x0027F000  +\n"
                          "0x00400000  0x00000200  -\n"
                          "0x00400200  0x003FFE00  +\n";
    auto srv = nbdkit("bad", {"--filter=ddrescue", "file", (samples() / "mbr.img").string(),
                              "ddrescue-mapfile=" + map.string()});
    temp_dir out;
    const std::string target = (out / "copy.img").string();

    auto failed = run({kalo(), "--remote", srv->uri(), "image", "0", target});
    expect_error(failed, 1, "failed at byte 1572864 (sector 3072)");
    EXPECT_EQ(files_in(out.path()), std::set<std::string>{});

    auto read_failed = run({kalo(), "--remote", srv->uri(), "read", "0", "--offset", "0x400000", "--length", "16"});
    expect_error(read_failed, 1, "failed at byte 4194304");

    auto skipped = run({kalo(), "--remote", srv->uri(), "image", "0", target, "--skip-errors", "--json"});
    expect_clean(skipped);
    json doc = parse(skipped);
    EXPECT_EQ(doc["unreadable"], json::parse(R"([{"offset":1572864,"length":4096},{"offset":4194304,"length":512}])"));
    EXPECT_EQ(doc["unreadable_bytes"], 4608);
    auto want = read_file(samples() / "mbr.img");
    std::fill(want.begin() + 1572864, want.begin() + 1572864 + 4096, 0);
    std::fill(want.begin() + 4194304, want.begin() + 4194304 + 512, 0);
    EXPECT_EQ(read_file(target), want);
    EXPECT_EQ(doc["sha256"], sha256_hex(want));
    EXPECT_EQ(files_in(out.path()), std::set<std::string>{"copy.img"});
}

// The server dies while the image is made: the copy fails with the reason
// and leaves no file behind. One slow server thread keeps the copy going
// long after the first progress line, when the server is killed.
TEST_F(remote_test, a_server_killed_mid_image_gives_a_clean_failure) {
    auto srv = nbdkit("slow", {"-t", "1", "--filter=delay", "memory", "64M", "delay-read=10ms"});
    temp_dir out;
    run_options o;
    std::vector<std::string> progress;
    o.on_fd3_line = [&](const std::string& line) {
        progress.push_back(line);
        if (progress.size() == 1) srv->kill_now();
    };
    auto r = run({kalo(), "--remote", srv->uri(), "image", "0", (out / "copy.img").string(), "--progress=3"}, o);
    ASSERT_FALSE(progress.empty());
    expect_error(r, 1, "the connection was lost");
    EXPECT_NE(r.err.find("was not written"), std::string::npos) << r.err;
    EXPECT_EQ(files_in(out.path()), std::set<std::string>{});
}

// A server that stops answering (but keeps its connection) ends the copy
// once --io-timeout has passed without any answer.
TEST_F(remote_test, a_server_that_stops_answering_times_out) {
    auto srv = nbdkit("stopped", {"-t", "1", "--filter=delay", "memory", "64M", "delay-read=10ms"});
    temp_dir out;
    run_options o;
    bool stopped = false;
    o.on_fd3_line = [&](const std::string&) {
        if (!stopped) srv->signal(SIGSTOP);
        stopped = true;
    };
    auto r = run({kalo(), "--io-timeout", "1", "--remote", srv->uri(), "image", "0", (out / "copy.img").string(),
                  "--progress=3"},
                 o);
    ASSERT_TRUE(stopped);
    expect_error(r, 1, "the server did not answer in time");
    EXPECT_EQ(files_in(out.path()), std::set<std::string>{});
}

// libnbd comes with the NBD module, loaded at the first NBD URI from lib/
// beside kalo's bin/, never at start-up; without a module that works, an NBD
// URI is one line of error.
TEST_F(remote_test, the_nbd_module_is_loaded_for_nbd_uris_only) {
    auto srv = nbdkit("module", {"file", (samples() / "mbr.img").string()});
    run_options traced = no_machine_disks();
    traced.env["LD_DEBUG"] = "files";  // the dynamic loader names every library it loads on stderr
    auto loads_libnbd = [](const result& r) { return r.err.find("file=libnbd.so") != std::string::npos; };
    auto plain = run(local({"list"}), traced);
    EXPECT_EQ(plain.exit_code, 0) << plain.err;
    EXPECT_FALSE(loads_libnbd(plain));
    auto nbd = run({kalo(), "--remote", srv->uri(), "list"}, traced);
    EXPECT_EQ(nbd.exit_code, 0) << nbd.err;
    EXPECT_TRUE(loads_libnbd(nbd)) << nbd.err;

    // A copy of kalo with a lib/ of its own.
    const fs::path build_lib = fs::path(kalo()).parent_path() / ".." / "lib";
    const struct {
        const char* module;  // what lib/libkalo_nbd.so is a copy of; null: none
        const char* message;
    } cases[] = {
        {nullptr, "NBD support is not installed"},
        {"garbage", "cannot load the NBD module: "},
        {"libcomp.so", "no kalo_nbd_open_backend"},
        {"libkalo_nbd.so", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.module ? c.module : "no module");
        temp_dir tree;
        fs::create_directories(tree / "bin");
        fs::create_directories(tree / "lib");
        fs::copy_file(kalo(), tree / "bin" / "kalo");
        fs::copy_file(build_lib / "libcomp.so", tree / "lib" / "libcomp.so");
        // The layer kalo links, where the copy's run path ($ORIGIN-relative,
        // as installed) finds it.
        const fs::path layer_dir = (tree / "bin" / KALO_PKGLIBDIR_FROM_BIN).lexically_normal();
        fs::create_directories(layer_dir);
        fs::copy_file(build_lib / "libwin32compat.so", layer_dir / "libwin32compat.so");
        if (c.module && std::string(c.module) == "garbage")
            std::ofstream(tree / "lib" / "libkalo_nbd.so") << "not a library\n";
        else if (c.module)
            fs::copy_file(build_lib / c.module, tree / "lib" / "libkalo_nbd.so");
        auto r = run({(tree / "bin" / "kalo").string(), "--remote", srv->uri(), "list"});
        if (!c.message) {
            expect_clean(r);
            continue;
        }
        expect_error(r, 1, c.message);
        EXPECT_NE(r.err.find(srv->uri()), std::string::npos) << r.err;
    }
}

// Several connections when the server allows it (multi-conn): as many as
// --connections says (4 by default), each with reads of its own, as
// nbdkit's log filter sees them; one when the server does not allow it.
TEST_F(remote_test, connections_follow_multi_conn) {
    const std::vector<std::uint8_t> image = read_file(samples() / "gpt.img");
    struct connection_case {
        std::vector<std::string> kalo_args;
        const char* filter;  // and its parameter
        const char* parameter;
        std::size_t connections;
    };
    const connection_case cases[] = {
        {{}, nullptr, nullptr, 4},
        {{"--connections", "2"}, nullptr, nullptr, 2},
        {{"--connections", "1"}, nullptr, nullptr, 1},
        {{"--connections", "4"}, "--filter=multi-conn", "multi-conn-mode=disable", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.connections);
        const fs::path log = dir_ / "requests.log";
        std::vector<std::string> args{"--filter=log"};
        if (c.filter) args.push_back(c.filter);
        args.insert(args.end(), {"file", (samples() / "gpt.img").string(), "logfile=" + log.string()});
        if (c.parameter) args.push_back(c.parameter);
        auto srv = nbdkit("logged", args);
        std::vector<std::string> argv{kalo()};
        argv.insert(argv.end(), c.kalo_args.begin(), c.kalo_args.end());
        argv.insert(argv.end(), {"--remote", srv->uri(), "read", "0", "--length", "8M", "--raw"});
        auto r = run(argv);
        expect_clean(r);
        EXPECT_EQ(bytes_of(r.out), image);
        srv.reset();
        std::ifstream lines(log);
        std::set<std::string> connected, reading;
        for (std::string line; std::getline(lines, line);) {
            auto at = line.find("connection=");
            if (at == std::string::npos) continue;
            std::string who = line.substr(at, line.find(' ', at) - at);
            if (line.find(" Connect ") != std::string::npos) connected.insert(who);
            if (line.find(" Read ") != std::string::npos) reading.insert(who);
        }
        EXPECT_EQ(connected.size(), c.connections);
        EXPECT_EQ(reading.size(), c.connections);
    }
    expect_error(run({kalo(), "--connections", "0", "list"}), 2, "--connections");
    expect_error(run({kalo(), "--connections", "17", "list"}), 2, "--connections");
}

// qemu-nbd --shared=2 advertises multi-conn but takes two clients only: the
// connections past those it takes never finish their handshake. kalo reads
// with the ones it got instead of failing the read.
TEST_F(remote_test, a_server_that_takes_fewer_clients_is_read_with_those_it_takes) {
    if (qemu_nbd_.empty()) GTEST_SKIP() << "qemu-nbd is not installed";
    const std::vector<std::uint8_t> image = read_file(samples() / "gpt.img");
    fs::path socket = dir_ / "shared.sock";
    server two({qemu_nbd_, "-t", "-r", "-e", "2", "-f", "raw", "-k", socket.string(), (samples() / "gpt.img").string()},
               socket);
    auto r = run({kalo(), "--io-timeout", "5", "--remote", two.uri(), "read", "0", "--length", "8M", "--raw"});
    expect_clean(r);
    EXPECT_EQ(bytes_of(r.out), image);
}

// A remote disk whose server cannot be reached is a drive that cannot be
// read (size 0), told in one warning line, wherever it stands among the
// others; the others are read as ever. Bad usage still fails the command,
// and so does a line of --remote disks none of which can be reached.
TEST_F(remote_test, a_dead_remote_disk_is_an_unreadable_drive_and_the_others_work) {
    auto good = nbdkit("good", {"file", (samples() / "gpt.img").string()});
    const std::string dead = "nbd+unix:///?socket=" + (dir_ / "none.sock").string();
    const auto image = read_file(samples() / "gpt.img");
    for (const bool dead_first : {true, false}) {
        SCOPED_TRACE(dead_first ? "dead disk first" : "dead disk second");
        const std::vector<std::string> remotes = dead_first ? std::vector<std::string>{"--remote", dead, "--remote", good->uri()}
                                                            : std::vector<std::string>{"--remote", good->uri(), "--remote", dead};
        const std::string healthy = dead_first ? "1" : "0", broken = dead_first ? "0" : "1";
        auto with = [&](std::vector<std::string> args) {
            std::vector<std::string> argv{kalo()};
            argv.insert(argv.end(), remotes.begin(), remotes.end());
            argv.insert(argv.end(), args.begin(), args.end());
            return run(argv);
        };
        auto read = with({"read", healthy, "--length", "64K", "--raw"});
        EXPECT_EQ(read.exit_code, 0) << read.err;
        EXPECT_EQ(bytes_of(read.out), slice(image, 0, 64 << 10));
        ASSERT_EQ(read.err_lines().size(), 1u) << read.err;
        EXPECT_EQ(read.err_lines()[0].rfind("kalo: warning: drive " + broken + " cannot be read: ", 0), 0u) << read.err;
        EXPECT_NE(read.err.find("none.sock"), std::string::npos) << read.err;

        auto list = with({"list", "--json"});
        EXPECT_EQ(list.exit_code, 0) << list.err;
        // The dead disk keeps its number, also after the plug-in's last
        // readable drive, and says what the connection answered.
        const json drives = parse(list)["drives"];
        ASSERT_EQ(drives.size(), 2u) << list.out;
        const json& dead_drive = drives[std::stoi(broken)];
        EXPECT_EQ(dead_drive["size"], 0);
        EXPECT_EQ(dead_drive["reason"]["code"], "unreachable") << dead_drive;
        EXPECT_NE(dead_drive["reason"]["text"].get<std::string>().find("none.sock"), std::string::npos) << dead_drive;
        EXPECT_EQ(drives[std::stoi(healthy)]["size"], image.size());
        EXPECT_EQ(parse(list)["warnings"].size(), 1u);
        expect_error(with({"read", broken}), 1, "drive " + broken + " cannot be read: " + dead + ": ");
    }
    expect_error(run({kalo(), "--remote", good->uri(), "--remote", "gopher://host/disk", "list"}), 2, "gopher://");
    expect_error(run({kalo(), "--remote", dead, "--remote", dead, "list"}), 1, "none.sock");
}

}  // namespace
}  // namespace hosttest
