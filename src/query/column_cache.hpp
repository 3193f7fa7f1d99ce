// Parsed logs kept in memory: a file is read once into a Table and reused
// while its size and modification time are unchanged. A bounded number of
// files is kept; the least recently used one is dropped first.
//
// A W3C log may also keep its parsed columns on disk beside it (column_store.hpp):
// a later process maps them instead of parsing the log again. By default only
// an endpoint's combined log ("combined.log") keeps them.
#pragma once

#include "query/table.hpp"

#include <atomic>
#include <cstdint>
#include <functional>

namespace vantorial::query {

//! The table of `path` read with `format`; throws IoError when the file cannot be read.
std::shared_ptr<const Table> CachedTable(const std::string& path, InputFormat format);

//! The table of `path` with every field read. CachedTable may return a first
//! pass of a large log (see SetFirstPass) whose text fields are still being
//! read; this waits for them.
std::shared_ptr<const Table> WholeCachedTable(const std::string& path, InputFormat format);
//! Whether the text fields of `path` are still to be read after its first pass.
bool WholeReadPending(const std::string& path);

//! Parses `path` again (its columns file rebuilt, `reason` noted), replacing
//! what the cache held.
std::shared_ptr<const Table> RebuildCachedTable(const std::string& path, InputFormat format, const std::string& reason);

//! How many files the cache keeps (default 4); 0 disables caching.
void SetColumnCacheCapacity(std::size_t files);
void ClearColumnCache();

//! Which logs keep their columns on disk.
enum class ColumnFiles { CombinedLogs, Always, Never };
void SetColumnFiles(ColumnFiles which);

//! When a log's columns file is written after a parse: before the table is
//! returned (the default; a one-shot command), or afterwards on a thread of
//! its own (a server or the window: the first answers come from the parsed
//! columns meanwhile, and the cache takes the mapped file once it is written).
//! A background write is waited for before the same log is loaded again, by
//! WaitForColumnFiles, and when the process ends normally.
enum class ColumnFileWrites { BeforeAnswer, Background };
void SetColumnFileWrites(ColumnFileWrites when);
//! Blocks until every columns file written in the background is done (written or given up).
void WaitForColumnFiles();

//! With background writes: a log of at least detail::firstPassBytes that has
//! to be parsed (no current columns file) is read in two passes. The first
//! reads its typed fields alone (dates, times, numbers: what the first page
//! needs) and is returned at once; the whole log is read next on the writing
//! thread, takes the first pass's place in the cache, and its columns file is
//! written. A query naming a text field meanwhile waits for the whole read
//! (WholeCachedTable). Off by default.
void SetFirstPass(bool on);

namespace detail {
//! The smallest log read in two passes (tests make it small).
extern std::atomic<std::uint64_t> firstPassBytes;
}  // namespace detail

//! Where notes about columns files go (a stale or damaged file rebuilt, a file
//! that could not be written); by default standard error.
void SetColumnFileNotice(std::function<void(const std::string&)> notice);

}  // namespace vantorial::query
