#pragma once
// One lock per upload id for the whole process, so the read-change-write of an upload's parts list, its
// finish and its abort never interleave.
#include <memory>
#include <mutex>
#include <string>

namespace vuo {

class UploadLock {
public:
    explicit UploadLock(const std::string& upload_id);
    UploadLock(const UploadLock&) = delete;
    UploadLock& operator=(const UploadLock&) = delete;
    ~UploadLock();

private:
    std::string id_;
    std::shared_ptr<std::mutex> mutex_;
    std::unique_lock<std::mutex> held_;
};

}  // namespace vuo
