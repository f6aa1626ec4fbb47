#include "kernel/files/upload_lock.h"

#include <map>

namespace vuo {

namespace {

struct Entry {
    std::shared_ptr<std::mutex> mutex;
    std::size_t users = 0;
};

std::mutex table_mutex;
std::map<std::string, Entry>& table() {
    static std::map<std::string, Entry> t;
    return t;
}

std::shared_ptr<std::mutex> acquire(const std::string& id) {
    std::lock_guard<std::mutex> guard(table_mutex);
    Entry& e = table()[id];
    if (!e.mutex) e.mutex = std::make_shared<std::mutex>();
    ++e.users;
    return e.mutex;
}

// Entries go when their last user leaves, so the table holds only uploads being worked on.
void leave(const std::string& id) {
    std::lock_guard<std::mutex> guard(table_mutex);
    auto it = table().find(id);
    if (it != table().end() && --it->second.users == 0) table().erase(it);
}

}  // namespace

UploadLock::UploadLock(const std::string& upload_id) : id_(upload_id), mutex_(acquire(upload_id)), held_(*mutex_) {}

UploadLock::~UploadLock() {
    held_.unlock();
    leave(id_);
}

}  // namespace vuo
