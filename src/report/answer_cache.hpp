#pragma once
// The last few report pages' scripts, kept while their log stays as it was:
// going back, or dropping a filter, shows a page seen before without building
// it again. Any change of the log (size, times, another file in its place)
// drops them all. Bounded in entries and bytes; one thread uses it. Answers
// built ahead of a click (spare ones) take only room that no answer shown
// before holds.
#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <utility>

#include "logs/combined_manifest.hpp"

namespace vantorial::report {

class AnswerCache {
public:
    static constexpr std::size_t kBytes = 64u << 20;

    AnswerCache(std::string log, std::size_t entries) : log_(std::move(log)), maxEntries_(entries) {}

    const std::string& log() const { return log_; }

    //! The log's state now (device, inode, size, modification and change
    //! times); none when it cannot be read.
    std::optional<logs::FileState> logState() const;

    //! The kept answer of `key`, when the log is still the one it was built from.
    const std::string* find(const std::string& key);

    //! An answer is kept under `key` (the log not looked at; nothing reordered).
    bool holds(const std::string& key) const;

    //! Keeps `answer`, built while the log had identity `before`, when it still has.
    void keep(const std::string& key, const std::string& answer, const std::optional<logs::FileState>& before);

    //! As keep, for an answer built before anyone asked for it: it goes last,
    //! and only into room that is free or held by other such answers not yet
    //! found; it counts as any other once found.
    void keepSpare(const std::string& key, const std::string& answer, const std::optional<logs::FileState>& before);

private:
    struct Entry {
        std::string key;
        std::string answer;
        bool spare = false;  // built ahead and not found since
    };
    bool sameLog(const std::optional<logs::FileState>& before);
    void clear();

    std::string log_;
    std::size_t maxEntries_;
    logs::FileState identity_{};
    std::list<Entry> entries_;
    std::size_t bytes_ = 0;
};

}  // namespace vantorial::report
