#include "report/answer_cache.hpp"

namespace vantorial::report {

bool LogFileIdentity::operator==(const LogFileIdentity& o) const {
    return device == o.device && inode == o.inode && size == o.size && modified.tv_sec == o.modified.tv_sec &&
           modified.tv_nsec == o.modified.tv_nsec && changed.tv_sec == o.changed.tv_sec &&
           changed.tv_nsec == o.changed.tv_nsec;
}

std::optional<LogFileIdentity> IdentityOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return LogFileIdentity{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

const std::string* AnswerCache::find(const std::string& key) {
    const std::optional<LogFileIdentity> now = IdentityOf(log_);
    if (!now || !(*now == identity_)) {
        clear();
        return nullptr;
    }
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->first != key) continue;
        entries_.splice(entries_.begin(), entries_, it);  // most recently used first
        return &entries_.front().second;
    }
    return nullptr;
}

void AnswerCache::keep(const std::string& key, const std::string& answer,
                       const std::optional<LogFileIdentity>& before) {
    const std::optional<LogFileIdentity> now = IdentityOf(log_);
    if (!before || !now || !(*now == *before) || answer.size() > kBytes / 2) return;
    if (!(identity_ == *now)) clear();
    identity_ = *now;
    bytes_ += answer.size();
    entries_.emplace_front(key, answer);
    while (entries_.size() > maxEntries_ || bytes_ > kBytes) {
        bytes_ -= entries_.back().second.size();
        entries_.pop_back();
    }
}

void AnswerCache::clear() {
    entries_.clear();
    bytes_ = 0;
    identity_ = {};
}

}  // namespace vantorial::report
