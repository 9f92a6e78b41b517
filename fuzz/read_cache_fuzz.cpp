// The read cache against a model of it. The input is a drive and a sequence
// of operations on it:
//
//   bytes 0..2    the device size, modulo 3 MiB + 1
//   then records of 12 bytes: [op] [sel] [a: 4 bytes] [b: 4 bytes] [o1] [o2]
//     op % 4 == 0   set_block_size, the value chosen by sel, a and b
//     otherwise     read_blocks, first and count chosen by sel, a and b;
//                   o1 and o2 decide how the first and second read_bytes
//                   of that call end: delivered, failed (after writing
//                   wrong bytes, or right ones and then wrong ones), or an
//                   exception (std::runtime_error after writing wrong
//                   bytes, std::bad_alloc)
//
// The model predicts for each read_blocks its result, the exact read_bytes
// calls (offset, length, into the cache or into the caller's buffer) and the
// cached range afterwards. Every true result must carry exactly the device's
// bytes, a refused request must leave the destination untouched, and a
// failed fill must leave the destination beyond the part served from the
// cache untouched. Since failing reads write wrong bytes, a cache that kept
// anything from a failed fill would hand them out later and be caught.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <vector>

#include <sanitizer/asan_interface.h>

#include "cached_rwb.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "read_cache_fuzz: %s\n", what);
    std::abort();
}

#define CHECK(cond)                 \
    do {                            \
        if (!(cond)) fail(#cond);   \
    } while (0)

constexpr std::uint64_t M = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t one_mib = comp::cached_rwb::max_cached;
constexpr std::uint64_t max_device = 3 * one_mib;
constexpr std::uint8_t canary = 0x3C;

// The device's bytes: every offset its own value, so bytes from the wrong
// place do not pass for right ones. wrong_bytes differ from them everywhere.
struct tables {
    std::vector<std::uint8_t> device, wrong, canaries;
};

const tables& bytes() {
    static const tables t = [] {
        tables b{std::vector<std::uint8_t>(max_device), std::vector<std::uint8_t>(max_device),
                 std::vector<std::uint8_t>(max_device, canary)};
        for (std::uint64_t i = 0; i < max_device; ++i) {
            std::uint64_t z = i + 0x9E3779B97F4A7C15ull;
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
            b.device[i] = static_cast<std::uint8_t>(z ^ (z >> 31));
            b.wrong[i] = static_cast<std::uint8_t>(~b.device[i]);
        }
        return b;
    }();
    return t;
}

enum class outcome { delivered, failed, failed_after_part, runtime_error, bad_alloc };

outcome outcome_of(std::uint8_t o) {
    switch (o % 8) {
    case 4: return outcome::failed;
    case 5: return outcome::failed_after_part;
    case 6: return outcome::runtime_error;
    case 7: return outcome::bad_alloc;
    default: return outcome::delivered;
    }
}

bool raises(outcome o) { return o == outcome::runtime_error || o == outcome::bad_alloc; }

struct call {
    std::uint64_t offset;
    std::uint64_t length;
    const void* buffer;
};

class model_drive final : public comp::cached_rwb {
public:
    explicit model_drive(std::uint64_t size) : cached_rwb(nullptr), size_(size) {}
    ~model_drive() = default;

    void destroy() override {}
    const char* name() override { return ""; }
    std::uint64_t size() override {
        ++size_calls;
        return size_;
    }

    bool read_bytes(std::uint64_t offset, void* buffer, std::uint64_t length) override {
        CHECK(calls.size() < 2);  // at most twice per read_blocks
        CHECK(offset <= size_ && length <= size_ - offset);
        calls.push_back({offset, length, buffer});
        const outcome o = outcomes[calls.size() - 1];
        auto* out = static_cast<std::uint8_t*>(buffer);
        const std::uint8_t* device = bytes().device.data() + offset;
        const std::uint8_t* wrong = bytes().wrong.data() + offset;
        switch (o) {
        case outcome::delivered:
            if (length) std::memcpy(out, device, length);
            return true;
        case outcome::failed:
            if (length) std::memcpy(out, wrong, length);
            return false;
        case outcome::failed_after_part:
            if (length) {
                std::memcpy(out, device, length / 2);
                std::memcpy(out + length / 2, wrong + length / 2, length - length / 2);
            }
            return false;
        case outcome::runtime_error:
            if (length) std::memcpy(out, wrong, length);
            throw std::runtime_error("device gone");
        case outcome::bad_alloc:
            throw std::bad_alloc();
        }
        return false;
    }

    std::uint64_t size_;
    std::vector<call> calls;
    outcome outcomes[2] = {outcome::delivered, outcome::delivered};
    int size_calls = 0;
};

// What the model knows of the cache: the range of the last successful fill.
struct cache_model {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;  // 0: empty
};

std::uint32_t get32(const std::uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t{p[3]} << 24);
}

std::uint64_t block_size_for(std::uint8_t sel, std::uint32_t a, std::uint32_t b) {
    static constexpr std::uint64_t interesting[16] = {512,  1,       2,         3,          4096,  1000,
                                                      520,  4095,    65536,     one_mib,    one_mib + 1,
                                                      0,    1ull << 32, 1ull << 63, M,      7};
    if (sel < 16) return interesting[sel];
    if (sel < 160) return a % 70000 + 1;
    return (std::uint64_t{a} << (b % 33)) | 1;
}

struct request {
    std::uint64_t first;
    std::uint64_t count;
};

request request_for(std::uint8_t sel, std::uint32_t a, std::uint32_t b, std::uint64_t block, std::uint64_t size,
                    const cache_model& cache) {
    const std::uint64_t B = block ? block : 1;
    const std::uint64_t blocks = size / B;
    switch (sel % 4) {
    case 0:
        // Mostly short requests; long ones when b's top three bits are set.
        return {a % (blocks + 2), (b >> 29) == 7 ? b % ((max_device - one_mib / 2) / B + 2) : b % 64};
    case 1: {
        // Around the cached range: a few blocks before, inside or after it.
        const std::uint64_t base = cache.offset / B;
        const auto delta = static_cast<std::int8_t>(a & 0xFF);
        return {base + static_cast<std::uint64_t>(static_cast<std::int64_t>(delta)),
                b % (2 * (cache.length / B) + 4)};
    }
    case 2: {
        const std::uint64_t firsts[8] = {M, M / B, M / B + 1, M - 1, 1ull << 63, 0, blocks, blocks - 1};
        const std::uint64_t first = firsts[a % 8];
        const std::uint64_t counts[8] = {0, 1, M, M - first, M / B - first, 2, blocks - first, blocks - first + 1};
        return {first, counts[b % 8]};
    }
    default:
        // Rests around the 1 MiB boundary of the cache.
        return {a % (blocks + 2), one_mib / B + static_cast<std::uint64_t>(static_cast<std::int8_t>(b & 0xFF))};
    }
}

bool holds_device_bytes(const std::uint8_t* p, std::uint64_t offset, std::uint64_t length) {
    return length == 0 || std::memcmp(p, bytes().device.data() + offset, length) == 0;
}

bool all_canary(const std::uint8_t* p, std::uint64_t length) {
    return length == 0 || std::memcmp(p, bytes().canaries.data(), length) == 0;
}

void check_read(model_drive& drive, cache_model& cache, std::uint64_t first, std::uint64_t count) {
    const std::uint64_t B = drive.block_size();
    drive.calls.clear();
    drive.size_calls = 0;

    // The checks before any device access.
    bool accepted = B != 0 && first <= M / B && first <= M - count && first + count <= M / B &&
                    (first + count) * B <= drive.size_;
    if (!accepted) {
        std::uint8_t untouched[16];
        std::memset(untouched, canary, sizeof untouched);
        CHECK(!drive.read_blocks(first, untouched, count));
        CHECK(drive.calls.empty());
        CHECK(drive.size_calls <= 1);
        CHECK(all_canary(untouched, sizeof untouched));
        return;
    }
    const std::uint64_t start = first * B;
    const std::uint64_t end = (first + count) * B;
    const std::uint64_t total = end - start;
    // One buffer for all calls (fresh pages for every call would cost more
    // than the rest of the run); the 4 KiB past the request are poisoned, so
    // that a write beyond it is a sanitizer report as with a block of its
    // own size.
    static std::vector<std::uint8_t> memory(max_device + 4096);
    std::memset(memory.data(), canary, total);
    struct poisoned_tail {
        std::uint8_t* from;
        std::size_t size;
        poisoned_tail(std::uint8_t* f, std::size_t n) : from(f), size(n) { ASAN_POISON_MEMORY_REGION(from, size); }
        ~poisoned_tail() { ASAN_UNPOISON_MEMORY_REGION(from, size); }
    } tail(memory.data() + total, 4096);
    struct view {
        std::uint8_t* p;
        std::uint8_t* data() const { return p; }
    } destination{memory.data()};

    // The model's prediction.
    std::uint64_t served = 0;
    std::uint64_t rest_start = start;
    bool from_cache_only = false;
    if (cache.length && cache.offset <= start && start < cache.offset + cache.length) {
        const std::uint64_t cache_end = cache.offset + cache.length;
        served = (end < cache_end ? end : cache_end) - start;
        from_cache_only = end <= cache_end;
        rest_start = cache_end;
    }
    const std::uint64_t rest = end - rest_start;
    const bool direct = !from_cache_only && rest > one_mib;

    bool result = false;
    bool raised = false;
    try {
        result = drive.read_blocks(first, destination.data(), count);
    } catch (const std::runtime_error&) {
        raised = true;
    } catch (const std::bad_alloc&) {
        raised = true;
    }
    CHECK(drive.size_calls == 1);

    const std::uint8_t* rest_destination = destination.data() + served;
    if (from_cache_only) {
        CHECK(drive.calls.empty());
        CHECK(!raised && result);
    } else if (direct) {
        CHECK(drive.calls.size() == 1);
        CHECK(drive.calls[0].offset == rest_start && drive.calls[0].length == rest);
        CHECK(drive.calls[0].buffer == rest_destination);
        const outcome o = drive.outcomes[0];
        CHECK(raised == raises(o));
        if (!raised) CHECK(result == (o == outcome::delivered));
    } else {
        // A fill of the rest into the cache, and after an exception one
        // direct attempt; the cache ends empty unless the fill succeeded.
        CHECK(!drive.calls.empty());
        CHECK(drive.calls[0].offset == rest_start && drive.calls[0].length == rest);
        const auto* fill_buffer = static_cast<const std::uint8_t*>(drive.calls[0].buffer);
        CHECK(rest == 0 || fill_buffer < destination.data() || fill_buffer >= destination.data() + total);
        const outcome o1 = drive.outcomes[0];
        if (o1 == outcome::delivered) {
            CHECK(drive.calls.size() == 1 && !raised && result);
            cache = {rest_start, rest};
        } else if (!raises(o1)) {
            CHECK(drive.calls.size() == 1 && !raised && !result);
            CHECK(all_canary(rest_destination, rest));
            cache = {};
        } else {
            CHECK(drive.calls.size() == 2);
            CHECK(drive.calls[1].offset == rest_start && drive.calls[1].length == rest);
            CHECK(drive.calls[1].buffer == rest_destination);
            const outcome o2 = drive.outcomes[1];
            CHECK(raised == raises(o2));
            if (!raised) CHECK(result == (o2 == outcome::delivered));
            cache = {};
        }
    }

    CHECK(holds_device_bytes(destination.data(), start, served));
    if (result) CHECK(holds_device_bytes(destination.data(), start, total));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const std::uint64_t device_size = (data[0] | (data[1] << 8) | (std::uint64_t{data[2]} << 16)) % (max_device + 1);
    model_drive drive(device_size);
    cache_model cache;

    constexpr std::size_t record = 12;
    for (std::size_t at = 3; at + record <= size; at += record) {
        const std::uint8_t* r = data + at;
        const std::uint32_t a = get32(r + 2), b = get32(r + 6);
        if (r[0] % 4 == 0) {
            const std::uint64_t value = block_size_for(r[1], a, b);
            drive.set_block_size(value);
            CHECK(drive.block_size() == value);
            continue;
        }
        drive.outcomes[0] = outcome_of(r[10]);
        drive.outcomes[1] = outcome_of(r[11]);
        const request q = request_for(r[1], a, b, drive.block_size(), device_size, cache);
        check_read(drive, cache, q.first, q.count);
    }
    return 0;
}
