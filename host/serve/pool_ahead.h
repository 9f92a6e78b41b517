// The reads a connection's stream sends ahead, made by the reader
// processes (serve/reader_pool.h).
#pragma once

#include "serve/reader_pool.h"
#include "serve/stream_ahead.h"

namespace host {

// The reads sent ahead go to free readers, leaving a quarter of them free
// for the requests that come now, which would wait otherwise.
class pool_ahead : public ahead_source {
public:
    explicit pool_ahead(reader_pool& pool) : pool_(pool) {}
    std::optional<std::size_t> send_ahead(std::uint64_t offset, std::uint64_t count) override {
        return pool_.send_ahead(offset, count, pool_.readers() / 4);
    }
    bool collect(std::size_t ticket, void* out, std::string& detail) override {
        return pool_.collect(ticket, out, detail, &took_);
    }
    void drop(std::size_t ticket) override { pool_.drop(ticket); }
    std::optional<std::size_t> send_batch(const std::vector<read_piece>& pieces) override {
        return pool_.send_batch(pieces, pool_.readers() / 4);
    }
    bool take(std::size_t ticket, std::size_t piece, void* out, std::string& detail) override {
        return pool_.take(ticket, piece, out, detail, &took_);
    }
    std::chrono::microseconds last_took() const override { return took_; }
    bool read(std::uint64_t offset, void* out, std::uint64_t count, std::string& detail) override {
        return pool_.read(offset, out, count, detail, &took_);
    }

private:
    reader_pool& pool_;
    std::chrono::microseconds took_{};
};

}  // namespace host
