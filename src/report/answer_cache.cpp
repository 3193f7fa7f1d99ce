#include "report/answer_cache.hpp"

#include <algorithm>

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
        if (it->key != key) continue;
        it->spare = false;
        entries_.splice(entries_.begin(), entries_, it);  // most recently used first
        return &entries_.front().answer;
    }
    return nullptr;
}

bool AnswerCache::holds(const std::string& key) const {
    for (const Entry& entry : entries_)
        if (entry.key == key) return true;
    return false;
}

bool AnswerCache::sameLog(const std::optional<logs::FileState>& before) {
    const std::optional<logs::FileState> now = logState();
    if (!before || !now || !(*now == *before)) return false;
    if (!(identity_ == *now)) clear();
    identity_ = *now;
    return true;
}

void AnswerCache::keep(const std::string& key, const std::string& answer,
                       const std::optional<logs::FileState>& before) {
    if (answer.size() > kBytes / 2 || !sameLog(before)) return;
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
        if (it->key == key) {
            bytes_ -= it->answer.size();
            entries_.erase(it);
            break;
        }
    bytes_ += answer.size();
    entries_.push_front({key, answer, false});
    while (entries_.size() > maxEntries_ || bytes_ > kBytes) {
        bytes_ -= entries_.back().answer.size();
        entries_.pop_back();
    }
}

void AnswerCache::keepSpare(const std::string& key, const std::string& answer,
                            const std::optional<logs::FileState>& before) {
    if (answer.size() > kBytes / 2 || holds(key) || !sameLog(before)) return;
    // Room from the spare answers, the longest kept first; an answer shown before stays.
    while (entries_.size() + 1 > maxEntries_ || bytes_ + answer.size() > kBytes) {
        const auto spare = std::find_if(entries_.begin(), entries_.end(), [](const Entry& e) { return e.spare; });
        if (spare == entries_.end()) return;
        bytes_ -= spare->answer.size();
        entries_.erase(spare);
    }
    bytes_ += answer.size();
    entries_.push_back({key, answer, true});
}

void AnswerCache::clear() {
    entries_.clear();
    bytes_ = 0;
    identity_ = {};
}

}  // namespace vantorial::report
