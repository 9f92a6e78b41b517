#include "memory_disk.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <win32compat/disk.h>

namespace bench {

namespace {

class memory_device final : public win32compat::device {
public:
    explicit memory_device(std::shared_ptr<const std::vector<std::uint8_t>> bytes) : bytes_(std::move(bytes)) {
        facts_.size = bytes_->size();
        facts_.sector_size = 512;
        facts_.bus_type = BusTypeFileBackedVirtual;
        facts_.vendor = "bench";
        facts_.product = "memory disk";
    }

    std::uint32_t sector_size() const override { return facts_.sector_size; }

    win32compat::io_result read(std::uint64_t offset, void* buffer, DWORD length) override {
        if (length == 0) return {ERROR_SUCCESS, 0};
        if (offset >= bytes_->size()) return {ERROR_SECTOR_NOT_FOUND, 0};
        const auto n = static_cast<DWORD>(std::min<std::uint64_t>(length, bytes_->size() - offset));
        std::memcpy(buffer, bytes_->data() + offset, n);
        return {ERROR_SUCCESS, n};
    }

    win32compat::io_result control(DWORD code, const void* in, DWORD in_size, void* out, DWORD out_size) override {
        facts_.device_number = device_number();
        return win32compat::disk_control(facts_, code, in, in_size, out, out_size);
    }

private:
    std::shared_ptr<const std::vector<std::uint8_t>> bytes_;
    win32compat::disk_facts facts_;
};

class memory_source final : public win32compat::device_source {
public:
    explicit memory_source(std::uint64_t size) {
        auto bytes = std::make_shared<std::vector<std::uint8_t>>(size);
        for (std::uint64_t i = 0; i < size; ++i) (*bytes)[i] = memory_disk_byte(i);
        bytes_ = std::move(bytes);
    }

    std::shared_ptr<win32compat::device> open(DWORD& error) override {
        error = ERROR_SUCCESS;
        return std::make_shared<memory_device>(bytes_);
    }
    std::u16string friendly_name() const override { return u"Bench memory disk"; }
    std::string description() const override { return "memory disk"; }

private:
    std::shared_ptr<const std::vector<std::uint8_t>> bytes_;
};

}  // namespace

std::shared_ptr<win32compat::device_source> memory_disk(std::uint64_t size) {
    return std::make_shared<memory_source>(size);
}

}  // namespace bench
