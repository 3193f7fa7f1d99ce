// Parsed logs kept in memory: a file is read once into a Table and reused
// while its size and modification time are unchanged. A bounded number of
// files is kept; the least recently used one is dropped first.
#pragma once

#include "query/table.hpp"

namespace vantorial::query {

//! The table of `path` read with `format`; throws IoError when the file cannot be read.
std::shared_ptr<const Table> CachedTable(const std::string& path, InputFormat format);

//! How many files the cache keeps (default 4); 0 disables caching.
void SetColumnCacheCapacity(std::size_t files);
void ClearColumnCache();

}  // namespace vantorial::query
