// The bytes of an image on their way from the drive: the thread that reads
// (the plug-in is called from one thread only) fills buffers and hands them
// on; a writer thread writes each to the file at its place and one thread
// per hash hashes them in the order they come. A buffer goes back to the
// reader once all of them are done with it, so reading, writing and
// hashing overlap and none waits for the others while buffers are free.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "drives/aligned_buffer.h"
#include "imaging/digest.h"

namespace host {

class copy_pipeline {
public:
    // file: where the writer writes (null: nothing is written); hashes: one
    // thread each. Every buffer holds buffer_bytes. While buffers are on
    // their way the file is the writer's: others touch it after drain().
    copy_pipeline(std::FILE* file, const std::vector<hash_kind>& hashes, std::size_t buffer_bytes,
                  std::size_t buffers);
    ~copy_pipeline();
    copy_pipeline(const copy_pipeline&) = delete;
    copy_pipeline& operator=(const copy_pipeline&) = delete;

    // The buffer to fill next; waits for one while all are in use. The same
    // one until put() hands it on.
    std::uint8_t* buffer();
    std::size_t buffer_bytes() const { return buffer_bytes_; }
    // Hands on the first size bytes of buffer(): written at file position
    // file_pos when `write`, and given to every hash when `hash` (the bytes
    // hashed must come in their order).
    void put(std::size_t size, std::uint64_t file_pos, bool write, bool hash);

    // Waits until every buffer handed on is written and hashed.
    void drain();
    // drain(), then ends the threads.
    void finish();

    // From now on the writer leaves holes: a piece of hole_granule bytes
    // (at its place in the file) that holds only zeros is skipped instead of
    // written. Before data_end, where the file may hold older bytes, only
    // where the file has a hole there. The file's length is then the
    // caller's (written_end()).
    void leave_holes(std::uint64_t data_end);
    static constexpr std::size_t hole_granule = 4096;

    // Whether writing failed, and why (the text, and the errno value);
    // nothing is written after a failure.
    bool failed() const { return failed_.load(); }
    std::string error() const;
    int error_number() const;
    // Where the furthest buffer written (or skipped as a hole) ends, in
    // file positions, with what a failed write wrote of its buffer; after
    // drain().
    std::uint64_t written_end() const;
    // Each hash with its value, in the order given; after finish().
    std::vector<std::pair<hash_kind, std::string>> digests();

private:
    struct slot {
        aligned_buffer data;
        std::size_t size = 0;
        std::uint64_t file_pos = 0;
        int pending = 0;
    };
    struct consumer {
        std::deque<std::size_t> queue;
        std::thread thread;
    };

    void run(std::size_t index);
    void process(std::size_t index, slot& s);
    bool write_at(const std::uint8_t* data, std::size_t size, std::uint64_t pos);
    bool write_sparse(const slot& s);
    bool may_skip(std::uint64_t pos, std::size_t size);

    std::FILE* file_;
    std::uint64_t file_pos_ = 0;
    std::size_t buffer_bytes_;
    std::vector<slot> slots_;
    std::vector<std::unique_ptr<digest>> hashes_;
    std::vector<hash_kind> kinds_;
    // consumers_[0] is the writer when there is a file; the hashes follow.
    std::vector<consumer> consumers_;
    std::size_t first_hash_ = 0;
    std::deque<std::size_t> free_;
    std::optional<std::size_t> held_;
    mutable std::mutex lock_;
    std::condition_variable changed_;
    bool closing_ = false;
    std::atomic<bool> failed_{false};
    std::string error_;
    int error_number_ = 0;
    bool sparse_ = false;
    std::uint64_t data_end_ = 0;
    std::uint64_t written_end_ = 0;
};

}  // namespace host
