// The host's remote disk service: IRemoteDisk over the --remote backends,
// published in the COM Global Interface Table for the plug-in's remote
// drives. Disk index N is the N-th backend.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kalo/remote_disk.h"
#include "remote/free_threaded_marshaler.h"
#include "remote/remote_backend.h"

namespace host {

class remote_disk_service final : public IRemoteDisk {
public:
    explicit remote_disk_service(std::vector<std::shared_ptr<disk_backend>> disks);

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    HRESULT STDMETHODCALLTYPE Describe(DWORD disk, BSTR* name, ULONGLONG* size, DWORD* sector_size) override;
    HRESULT STDMETHODCALLTYPE ReadAt(DWORD disk, ULONGLONG offset, DWORD count, ISequentialStream** stream) override;
    HRESULT STDMETHODCALLTYPE GetLayout(DWORD disk, DWORD capacity, ISequentialStream** stream) override;
    HRESULT STDMETHODCALLTYPE GetLayoutEx(DWORD disk, DWORD capacity, ISequentialStream** stream) override;

    // The latest failure a backend reported, for the host's messages.
    std::string last_error() const;
    void note_error(const std::string& message);
    // Whether the backend of a disk can no longer read anything.
    bool disk_lost(std::uint32_t disk) const;
    // Tells the backend of a disk that a read of that range is likely
    // soon (disk_backend::expect); ranges past the disk's end are ignored.
    void expect(std::uint32_t disk, std::uint64_t offset, std::size_t length);

private:
    ~remote_disk_service();
    HRESULT layout(DWORD disk, DWORD capacity, bool extended, ISequentialStream** stream);

    // First, so that a failure leaves nothing counted.
    free_threaded_marshaler marshaler_{static_cast<IRemoteDisk*>(this)};
    ULONG references_ = 1;
    std::mutex lock_;
    mutable std::mutex error_lock_;
    std::string last_error_;
    std::vector<std::shared_ptr<disk_backend>> disks_;
};

// COM objects of the service (the service and its streams) alive now; 0
// once everything handed out was released.
long live_com_objects();

// COM on the calling thread for the lifetime of the object, and the service
// registered in the Global Interface Table. Throws host::failure.
class remote_publication {
public:
    explicit remote_publication(std::vector<std::shared_ptr<disk_backend>> disks);
    ~remote_publication();
    remote_publication(const remote_publication&) = delete;
    remote_publication& operator=(const remote_publication&) = delete;

    std::uint32_t cookie() const { return cookie_; }
    remote_disk_service& service() { return *service_; }

private:
    bool com_initialized_ = false;
    IGlobalInterfaceTable* table_ = nullptr;
    remote_disk_service* service_ = nullptr;
    DWORD cookie_ = 0;
};

}  // namespace host
