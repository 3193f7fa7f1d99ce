#include "report/answer_cache.hpp"

namespace vantorial::report {

std::optional<logs::FileState> AnswerCache::logState() const {
    logs::FileState state;
    if (!logs::StateOf(log_, state, true)) return std::nullopt;
    return state;
}

const std::string* AnswerCache::find(const std::string& key) {
    const std::optional<logs::FileState> now = logState();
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
                       const std::optional<logs::FileState>& before) {
    const std::optional<logs::FileState> now = logState();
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
