#include "scripted_device.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>

#include <win32compat/disk.h>
#include <win32compat/drive_map.h>

namespace win32compat::testing {

namespace {

struct close_log {
    std::mutex lock;
    std::deque<std::size_t> indexes;
};

close_log& closes() {
    static close_log* l = new close_log;  // outlives every static destructor
    return *l;
}

// What one handle holds: the disk, and the note that it was closed, made
// when the handle table lets go of it.
struct handle_token {
    std::shared_ptr<scripted_device> disk;
    std::size_t index;

    handle_token(std::shared_ptr<scripted_device> d, std::size_t i) : disk(std::move(d)), index(i) {}
    handle_token(const handle_token&) = delete;
    handle_token& operator=(const handle_token&) = delete;
    ~handle_token() {
        auto& l = closes();
        std::lock_guard guard(l.lock);
        l.indexes.push_back(index);
        if (l.indexes.size() > 1024) l.indexes.pop_front();
    }
};

class scripted_source : public device_source {
public:
    scripted_source(std::size_t index, std::shared_ptr<scripted_device> disk, attach_options options)
        : index_(index), disk_(std::move(disk)), options_(std::move(options)) {}

    std::shared_ptr<device> open(DWORD& error) override {
        if (options_.open_error != ERROR_SUCCESS) {
            error = options_.open_error;
            return nullptr;
        }
        error = ERROR_SUCCESS;
        // Every handle gets a pointer of its own to the same device, whose
        // release records the close.
        auto token = std::make_shared<handle_token>(disk_, index_);
        return std::shared_ptr<device>(token, disk_.get());
    }
    std::u16string friendly_name() const override { return options_.friendly_name; }
    bool has_disk_interface() const override { return options_.has_disk_interface; }
    bool present() const override { return options_.present; }
    bool hands_out_null_handle() const override { return options_.null_handle; }
    std::string description() const override { return "scripted device"; }

private:
    std::size_t index_;
    std::shared_ptr<scripted_device> disk_;
    attach_options options_;
};

}  // namespace

scripted_device::scripted_device(std::vector<BYTE> contents, std::uint32_t sector_size)
    : contents_(std::move(contents)), sector_size_(sector_size) {}

scripted_device::~scripted_device() = default;

void scripted_device::reply(DWORD code, control_reply answer) {
    replies_[code] = [answer](const request&) { return answer; };
}

void scripted_device::reply(DWORD code, std::function<control_reply(const request&)> handler) {
    replies_[code] = std::move(handler);
}

void scripted_device::reply_once(DWORD code, control_reply answer) { once_[code].push_back(std::move(answer)); }

void scripted_device::clear_reply(DWORD code) {
    replies_.erase(code);
    once_.erase(code);
}

void scripted_device::queue_read(read_reply answer) { read_queue_.push_back(std::move(answer)); }

void scripted_device::set_read(std::optional<read_reply> answer) { read_always_ = std::move(answer); }

std::vector<request> scripted_device::control_requests() const {
    std::vector<request> out;
    std::copy_if(log_.begin(), log_.end(), std::back_inserter(out),
                 [](const request& r) { return r.what == request::kind::control; });
    return out;
}

std::vector<request> scripted_device::reads() const {
    std::vector<request> out;
    std::copy_if(log_.begin(), log_.end(), std::back_inserter(out),
                 [](const request& r) { return r.what == request::kind::read; });
    return out;
}

std::optional<read_reply> scripted_device::take_read_reply() {
    if (!read_queue_.empty()) {
        read_reply r = read_queue_.front();
        read_queue_.pop_front();
        return r;
    }
    return read_always_;
}

std::optional<DWORD> scripted_device::refusal_for_next_read() {
    pending_ = take_read_reply();
    if (pending_ && pending_->refuse) return pending_->refuse;
    return std::nullopt;
}

DWORD scripted_device::accept_read(std::uint64_t offset, DWORD length) {
    std::optional<DWORD> refused = refusal_for_next_read();
    if (refused) {
        request r;
        r.what = request::kind::read;
        r.offset = offset;
        r.length = length;
        log_.push_back(std::move(r));
        pending_.reset();
        return *refused;
    }
    have_pending_ = true;
    return ERROR_SUCCESS;
}

io_result scripted_device::read(std::uint64_t offset, void* buffer, DWORD length) {
    request r;
    r.what = request::kind::read;
    r.offset = offset;
    r.length = length;
    r.buffer = buffer;
    log_.push_back(std::move(r));

    std::optional<read_reply> answer = have_pending_ ? pending_ : take_read_reply();
    have_pending_ = false;
    pending_.reset();

    DWORD available = 0;
    if (offset < contents_.size()) available = static_cast<DWORD>(std::min<std::uint64_t>(length, contents_.size() - offset));
    io_result result{ERROR_SUCCESS, available};
    if (length && offset >= contents_.size()) result.error = ERROR_SECTOR_NOT_FOUND;
    if (answer) {
        result.error = answer->error;
        if (answer->bytes) result.bytes = std::min(*answer->bytes, length);
        result.deliver_after_waits = answer->deliver_after_waits;
    }
    DWORD copy = std::min(result.bytes, available);
    if (copy) std::memcpy(buffer, contents_.data() + offset, copy);
    return result;
}

io_result scripted_device::control(DWORD code, const void* in, DWORD in_size, void* out, DWORD out_size) {
    request r;
    r.what = request::kind::control;
    r.code = code;
    if (in && in_size) r.input.assign(static_cast<const BYTE*>(in), static_cast<const BYTE*>(in) + in_size);
    if (out && out_size) r.output.assign(static_cast<const BYTE*>(out), static_cast<const BYTE*>(out) + out_size);
    r.out_capacity = out_size;
    log_.push_back(r);

    std::optional<control_reply> answer;
    auto once = once_.find(code);
    if (once != once_.end() && !once->second.empty()) {
        answer = std::move(once->second.front());
        once->second.pop_front();
    } else if (auto it = replies_.find(code); it != replies_.end()) {
        answer = it->second(r);
    }
    if (!answer) {
        disk_facts facts;
        facts.size = contents_.size();
        facts.sector_size = sector_size_;
        facts.device_number = device_number();
        facts.bus_type = BusTypeUnknown;
        facts.read_sectors = [this](std::uint64_t lba, std::uint32_t count, std::uint8_t* dest) {
            std::uint64_t start = lba * sector_size_, bytes = std::uint64_t{count} * sector_size_;
            if (start > contents_.size() || bytes > contents_.size() - start) return false;
            std::memcpy(dest, contents_.data() + start, bytes);
            return true;
        };
        return disk_control(facts, code, in, in_size, out, out_size);
    }
    DWORD copied = static_cast<DWORD>(std::min<std::size_t>(answer->output.size(), out_size));
    if (copied) std::memcpy(out, answer->output.data(), copied);
    return io_result{answer->error, answer->bytes_returned.value_or(copied)};
}

void attach_drive(std::size_t index, std::shared_ptr<scripted_device> disk, attach_options options) {
    set_drive(index, std::make_shared<scripted_source>(index, std::move(disk), std::move(options)));
}

void clear_drives() { set_drive_map({}); }

std::vector<std::size_t> handle_closes() {
    auto& l = closes();
    std::lock_guard guard(l.lock);
    return {l.indexes.begin(), l.indexes.end()};
}

void clear_handle_closes() {
    auto& l = closes();
    std::lock_guard guard(l.lock);
    l.indexes.clear();
}

}  // namespace win32compat::testing
