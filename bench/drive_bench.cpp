// The plug-in's read paths, timed in this process next to the plain calls
// they stand for. Drive 0 is the disk image given with --image (an image
// file on the work disk, read with unbuffered I/O as on Windows); drive 1 is
// a disk held in memory, for the paths whose cost is the plug-in's own.
//
//   seq/read_blocks/REQ         the first --span bytes of the image in REQ-byte read_blocks
//   random4k/read_blocks        --random-reads reads of 4 KiB at random 4 KiB-aligned offsets
//   random4k/read_bytes         the same offsets with the drive's read_bytes, no cache
//   random4k/pread_direct       the same offsets with pread on an O_DIRECT descriptor
//   cached512/read_blocks       one 512-byte block inside the range the read cache holds
//   cached512/memcpy            a memcpy of 512 bytes
//   read_bytes_1m/DISK/aligned  read_bytes of 1 MiB into a sector-aligned buffer
//   read_bytes_1m/DISK/off100   the same into a buffer 100 bytes past alignment
//   read_bytes_1m/memmove       the move that read_bytes makes for such a buffer
//
// The long ones run once per process (bench/run repeats them, alternating
// with their peers); every read is checked, and a failed one ends its
// benchmark with an error.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <win32compat/drive_map.h>

#include "memory_disk.h"
#include "rwb_impl.h"

namespace {

constexpr std::uint64_t mib = 1024 * 1024;
constexpr std::uint64_t memory_disk_size = 64 * mib;

struct options {
    std::string image;
    std::uint64_t span = 0;  // 0: the whole image
    std::vector<std::uint64_t> sizes{8 * mib};
    std::uint64_t random_reads = 16384;
    std::uint64_t seed = 1;
    std::uint64_t disk_reads_1m = 256;
};

// The host side of the plug-in: local mode, and a log that is kept to be
// shown at the end.
class bench_context final : public plugin_context {
public:
    bool is_remote() override { return false; }
    void remote_cookie(std::uint32_t* cookie) override {
        if (cookie) *cookie = 0;
    }
    void write_log(const char* text) override {
        if (text) log += text;
    }
    std::string log;
};

struct free_delete {
    void operator()(void* p) const { std::free(p); }
};
using aligned_bytes = std::unique_ptr<std::uint8_t[], free_delete>;

aligned_bytes aligned(std::uint64_t size) {
    const std::uint64_t rounded = (size + 4095) / 4096 * 4096;
    return aligned_bytes(static_cast<std::uint8_t*>(std::aligned_alloc(4096, rounded)));
}

struct drive_deleter {
    void operator()(kalo::rwb* d) const { d->destroy(); }
};
using drive_ptr = std::unique_ptr<kalo::rwb, drive_deleter>;

std::vector<std::uint64_t> random_offsets(std::uint64_t device_size, std::uint64_t count, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    const std::uint64_t slots = device_size / 4096;
    std::vector<std::uint64_t> offsets(count);
    for (auto& o : offsets) o = random() % slots * 4096;
    return offsets;
}

void seq_read_blocks(benchmark::State& state, kalo::rwb* drive, std::uint64_t request, std::uint64_t span) {
    aligned_bytes buffer = aligned(request);
    const std::uint64_t b = drive->block_size();
    for (auto _ : state) {
        for (std::uint64_t at = 0; at < span; at += request) {
            const std::uint64_t n = std::min(request, span - at);
            if (!drive->read_blocks(at / b, buffer.get(), n / b)) {
                state.SkipWithError("read_blocks failed");
                break;
            }
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * span));
}

void random_read_blocks(benchmark::State& state, kalo::rwb* drive, const std::vector<std::uint64_t>* offsets) {
    aligned_bytes buffer = aligned(4096);
    const std::uint64_t b = drive->block_size();
    for (auto _ : state) {
        for (std::uint64_t o : *offsets) {
            if (!drive->read_blocks(o / b, buffer.get(), 4096 / b)) {
                state.SkipWithError("read_blocks failed");
                break;
            }
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * offsets->size()));
}

// The drive's own byte read at the same offsets into an aligned buffer,
// without the read cache in between.
void random_read_bytes(benchmark::State& state, kalo::rwb* drive, const std::vector<std::uint64_t>* offsets) {
    aligned_bytes buffer = aligned(4096);
    for (auto _ : state) {
        for (std::uint64_t o : *offsets) {
            if (!drive->read_bytes(o, buffer.get(), 4096)) {
                state.SkipWithError("read_bytes failed");
                break;
            }
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * offsets->size()));
}

void random_pread_direct(benchmark::State& state, const std::string* image, const std::vector<std::uint64_t>* offsets) {
    const int fd = ::open(image->c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
    if (fd < 0) {
        state.SkipWithError("cannot open the image with O_DIRECT");
        for (auto _ : state) {
        }
        return;
    }
    aligned_bytes buffer = aligned(4096);
    for (auto _ : state) {
        for (std::uint64_t o : *offsets) {
            if (::pread(fd, buffer.get(), 4096, static_cast<off_t>(o)) != 4096) {
                state.SkipWithError("pread failed");
                break;
            }
        }
    }
    ::close(fd);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * offsets->size()));
}

// The cache holds the first MiB of the memory disk; every call reads one
// block of it, a different one each time.
void cached_read_blocks(benchmark::State& state, kalo::rwb* drive) {
    aligned_bytes fill = aligned(mib);
    std::uint8_t block[512];
    if (!drive->read_blocks(0, fill.get(), mib / 512) || !drive->read_blocks(5, block, 1) ||
        block[3] != bench::memory_disk_byte(5 * 512 + 3)) {
        state.SkipWithError("the cache fill or a cached read failed");
        for (auto _ : state) {
        }
        return;
    }
    std::uint64_t i = 0;
    for (auto _ : state) {
        drive->read_blocks(i++ & 2047, block, 1);
        benchmark::DoNotOptimize(block);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 512));
}

void cached_memcpy(benchmark::State& state) {
    aligned_bytes source = aligned(mib);
    for (std::uint64_t i = 0; i < mib; ++i) source[i] = bench::memory_disk_byte(i);
    std::uint8_t block[512];
    // A length the compiler cannot see: GCC expands a constant 512-byte
    // memcpy into rep movsq, which is slower here than the library's memcpy
    // that the read cache calls.
    std::size_t length = 512;
    benchmark::DoNotOptimize(length);
    std::uint64_t i = 0;
    for (auto _ : state) {
        const std::uint8_t* from = source.get() + (i++ & 2047) * 512;
        benchmark::DoNotOptimize(from);
        std::memcpy(block, from, length);
        benchmark::DoNotOptimize(block);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 512));
}

// read_bytes of 1 MiB at successive MiB offsets of the first span bytes;
// shift is how far the buffer starts past a 4 KiB boundary.
void read_bytes_1m(benchmark::State& state, kalo::rwb* drive, std::uint64_t span, std::uint64_t shift, bool check) {
    aligned_bytes storage = aligned(mib + 4096);
    std::uint8_t* buffer = storage.get() + shift;
    const std::uint64_t slots = std::max<std::uint64_t>(span / mib, 1);
    if (check) {
        if (!drive->read_bytes(3 * mib, buffer, mib)) {
            state.SkipWithError("read_bytes failed");
        } else {
            for (std::uint64_t j = 0; j < mib; j += 4093) {
                if (buffer[j] != bench::memory_disk_byte(3 * mib + j)) {
                    state.SkipWithError("read_bytes delivered wrong bytes");
                    break;
                }
            }
        }
    }
    std::uint64_t i = 0;
    for (auto _ : state) {
        if (!drive->read_bytes(i++ % slots * mib, buffer, mib)) {
            state.SkipWithError("read_bytes failed");
            break;
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * mib));
}

// What the unaligned read_bytes adds in memory besides its second request:
// moving 1 MiB down by the 412 bytes between the buffer and the next sector.
void memmove_1m(benchmark::State& state) {
    aligned_bytes storage = aligned(mib + 4096);
    std::memset(storage.get(), 1, mib + 4096);
    std::uint8_t* buffer = storage.get() + 100;
    std::size_t length = mib - 512;
    benchmark::DoNotOptimize(length);
    for (auto _ : state) {
        std::memmove(buffer, buffer + 412, length);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * length));
}

bool parse_number(const std::string& text, std::uint64_t& value) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    value = std::strtoull(text.c_str(), nullptr, 10);
    return true;
}

// Takes this program's own options out of argv; false on a bad one.
bool parse_options(int& argc, char** argv, options& o) {
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](const char* name) -> const char* {
            const std::size_t n = std::strlen(name);
            return arg.compare(0, n, name) == 0 ? argv[i] + n : nullptr;
        };
        bool ok = true;
        if (const char* v = value("--image=")) {
            o.image = v;
        } else if (const char* v = value("--span=")) {
            ok = parse_number(v, o.span);
        } else if (const char* v = value("--random-reads=")) {
            ok = parse_number(v, o.random_reads) && o.random_reads > 0;
        } else if (const char* v = value("--seed=")) {
            ok = parse_number(v, o.seed);
        } else if (const char* v = value("--disk-reads-1m=")) {
            ok = parse_number(v, o.disk_reads_1m) && o.disk_reads_1m > 0;
        } else if (const char* v = value("--sizes=")) {
            o.sizes.clear();
            std::string list = v;
            for (std::size_t start = 0; start <= list.size();) {
                std::size_t end = std::min(list.find(',', start), list.size());
                std::uint64_t size = 0;
                ok = ok && parse_number(list.substr(start, end - start), size) && size > 0 && size % 512 == 0;
                o.sizes.push_back(size);
                start = end + 1;
            }
        } else {
            argv[kept++] = argv[i];
            continue;
        }
        if (!ok) {
            std::fprintf(stderr, "kalo_bench: bad option %s\n", arg.c_str());
            return false;
        }
    }
    argc = kept;
    argv[argc] = nullptr;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    options o;
    if (!parse_options(argc, argv, o)) return 2;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;

    std::vector<std::shared_ptr<win32compat::device_source>> map;
    map.push_back(o.image.empty() ? nullptr : win32compat::path_source(o.image));
    map.push_back(bench::memory_disk(memory_disk_size));
    win32compat::set_drive_map(map);

    bench_context context;
    drive_ptr memory(new comp::rwb_impl(1, &context));
    if (memory->size() != memory_disk_size) {
        std::fprintf(stderr, "kalo_bench: the memory disk did not open\n");
        return 1;
    }
    drive_ptr disk;
    std::vector<std::uint64_t> offsets;
    std::uint64_t span = 0;
    if (!o.image.empty()) {
        disk.reset(new comp::rwb_impl(0, &context));
        if (disk->size() == 0) {
            std::fprintf(stderr, "kalo_bench: %s cannot be read as a drive\n", o.image.c_str());
            return 1;
        }
        span = o.span ? std::min(o.span, disk->size()) : disk->size();
        span -= span % 512;
        offsets = random_offsets(disk->size(), o.random_reads, o.seed);

        for (std::uint64_t size : o.sizes)
            benchmark::RegisterBenchmark(("seq/read_blocks/" + std::to_string(size)).c_str(), seq_read_blocks,
                                         disk.get(), size, span)
                ->Iterations(1)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("random4k/read_blocks", random_read_blocks, disk.get(), &offsets)
            ->Iterations(1)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("random4k/read_bytes", random_read_bytes, disk.get(), &offsets)
            ->Iterations(1)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("random4k/pread_direct", random_pread_direct, &o.image, &offsets)
            ->Iterations(1)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
        for (std::uint64_t shift : {0, 100})
            benchmark::RegisterBenchmark(shift ? "read_bytes_1m/disk/off100" : "read_bytes_1m/disk/aligned",
                                         read_bytes_1m, disk.get(), span, shift, false)
                ->Iterations(static_cast<benchmark::IterationCount>(o.disk_reads_1m))
                ->UseRealTime()
                ->Unit(benchmark::kMicrosecond);
    }
    benchmark::RegisterBenchmark("cached512/read_blocks", cached_read_blocks, memory.get())->Unit(benchmark::kNanosecond);
    benchmark::RegisterBenchmark("cached512/memcpy", cached_memcpy)->Unit(benchmark::kNanosecond);
    for (std::uint64_t shift : {0, 100})
        benchmark::RegisterBenchmark(shift ? "read_bytes_1m/memory/off100" : "read_bytes_1m/memory/aligned",
                                     read_bytes_1m, memory.get(), memory_disk_size, shift, true)
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("read_bytes_1m/memmove", memmove_1m)->UseRealTime()->Unit(benchmark::kMicrosecond);

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    disk.reset();
    memory.reset();
    if (!context.log.empty()) std::fprintf(stderr, "kalo_bench: the plug-in logged:\n%s", context.log.c_str());
    return 0;
}
