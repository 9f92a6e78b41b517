// Reads a backend sent ahead of the read that is to take them (a rescue
// announces its next reads, disk_backend::expect), with their answers. An
// answer serves only the read of exactly its range, and only while it is
// fresh: one that max_age reads went by without taking is never served (its
// bytes, or its failure, may be old by then) and is dropped once answered.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace host {

struct early_read {
    std::uint64_t offset = 0;
    std::vector<std::uint8_t> bytes;
    bool done = false;
    int error = 0;               // the server's errno, when it failed
    std::uint64_t asked_at = 0;  // reads made before it was asked for
    bool old = false;

    // The completion callback of the request: user_data is the read.
    static int on_complete(void* user_data, int* error) {
        auto* e = static_cast<early_read*>(user_data);
        e->done = true;
        e->error = *error;
        return 1;  // retire the command
    }
};

class early_reads {
public:
    static constexpr std::size_t most = 32;
    static constexpr std::uint64_t max_age = 64;

    // A new one for the range, whose bytes the request fills; null when
    // there are enough already or one of that range is on its way.
    early_read* add(std::uint64_t offset, std::size_t length, std::uint64_t reads) {
        if (list_.size() >= most) return nullptr;
        for (const auto& e : list_)
            if (!e->old && e->offset == offset && e->bytes.size() == length) return nullptr;
        auto e = std::make_unique<early_read>();
        e->offset = offset;
        e->asked_at = reads;
        e->bytes.resize(length);
        list_.push_back(std::move(e));
        return list_.back().get();
    }
    // The request of the newest could not be sent.
    void drop_newest() { list_.pop_back(); }

    // The fresh one of exactly that range, or null; old answered ones go.
    early_read* find(std::uint64_t offset, std::size_t length, std::uint64_t reads) {
        for (auto& e : list_) e->old = e->old || reads - e->asked_at > max_age;
        std::erase_if(list_, [](const auto& e) { return e->done && e->old; });
        for (auto& e : list_)
            if (!e->old && e->offset == offset && e->bytes.size() == length) return e.get();
        return nullptr;
    }
    void remove(const early_read* taken) {
        std::erase_if(list_, [&](const auto& e) { return e.get() == taken; });
    }
    bool empty() const { return list_.empty(); }
    // Only once no request can still write into their bytes.
    void clear() { list_.clear(); }

private:
    std::vector<std::unique_ptr<early_read>> list_;
};

}  // namespace host
