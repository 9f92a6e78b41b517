// The Hard Disks item, its icon and the drive enumerator.
#include "item_impl.h"

#include <cstdlib>
#include <exception>
#include <vector>

#include "comp.h"
#include "create_drive.h"
#include "win32/setupapi_wrap.h"

namespace comp {

namespace {

constexpr std::uint32_t last_index = 255;

// Built at the first icon() call; freed by an exit handler of the library,
// which runs when the library is unloaded or the process ends.
icon_impl* shared_icon = nullptr;

void free_shared_icon() {
    delete shared_icon;
    shared_icon = nullptr;
}

// Walks the disk indexes 0 to 255 once. A drive of size 0 is held back until
// a readable drive with a higher index shows that it is not the end of the
// list; between calls the queue is empty or holds drives of size 0 followed
// by exactly one drive of non-zero size.
class hdd_enumerator final : public kalo::enumerator<kalo::rwb> {
public:
    explicit hdd_enumerator(plugin_context* context) : context_(context) {}
    hdd_enumerator(const hdd_enumerator&) = delete;
    hdd_enumerator& operator=(const hdd_enumerator&) = delete;

    void destroy() override {
        destroy_queue();
        delete this;
    }

    kalo::rwb* next() override {
        if (finished_) return nullptr;
        context_scope scope(context_);
        if (!queue_.empty()) return take_front();
        try {
            while (count_ <= last_index) {
                const std::uint32_t index = count_++;
                kalo::rwb* drive = create_drive(index, context_);
                try {
                    queue_.push_back(drive);
                } catch (...) {
                    drive->destroy();
                    throw;
                }
                if (drive->size() != 0) return take_front();
            }
            finish();
        } catch (const std::exception& error) {
            finish();
            log_exception("plugins/comp/item_impl", 52, error.what());
        }
        return nullptr;
    }

private:
    ~hdd_enumerator() = default;

    kalo::rwb* take_front() {
        kalo::rwb* drive = queue_.front();
        queue_.erase(queue_.begin());
        return drive;
    }

    void destroy_queue() {
        for (kalo::rwb* drive : queue_) drive->destroy();
        queue_.clear();
    }

    void finish() {
        finished_ = true;
        destroy_queue();
    }

    plugin_context* context_;
    std::uint32_t count_ = 0;
    bool finished_ = false;
    std::vector<kalo::rwb*> queue_;  // owned; oldest (lowest index) first
};

}  // namespace

item_impl::item_impl(plugin_context* context) : context_(context), display_name_(translate("Hard Disks")) {}

void item_impl::destroy() { delete this; }

const char* item_impl::name() { return display_name_.c_str(); }

void* item_impl::reserved2() { return nullptr; }

kalo::icon* item_impl::icon() {
    if (!shared_icon) {
        shared_icon = new icon_impl;
        std::atexit(free_shared_icon);
    }
    return shared_icon;
}

kalo::enumerator<kalo::rwb>* item_impl::devices() { return new hdd_enumerator(context_); }

void* item_impl::reserved5() { return nullptr; }

bool item_impl::reserved6() { return true; }

std::int64_t item_impl::reserved7() { return -1; }

void* item_impl::reserved8() { return nullptr; }

void* item_impl::reserved9() { return nullptr; }

std::uint32_t item_impl::reserved10() { return 2; }

void* item_impl::reserved11() { return nullptr; }

void item_impl::refresh() { disk_names.reset(); }

void* item_impl::reserved13() { return nullptr; }

void icon_impl::destroy() {}

const char* icon_impl::name() { return file_name_.c_str(); }

void* icon_impl::reserved2() { return nullptr; }

void* icon_impl::reserved3() { return nullptr; }

}  // namespace comp
