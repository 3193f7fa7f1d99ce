// The record every workspace tree node carries, the provider type texts by
// which providers are told apart, and the record of a new endpoint.
#pragma once

#include "workspace/date_time.hpp"

#include <cstdint>
#include <string>

namespace vantorial::workspace {

//! Per-node data. A provider node has `DefaultItemType` 1, an endpoint node 0.
struct TTreeData {
    std::uint8_t DefaultItemType = 0;
    std::string Subject;   //!< name column; doubles as a folder name in the log store
    std::string Folder;    //!< location column; for a provider its type text
    std::string EntryID;   //!< provider: the account secret; endpoint: its locator ("files" for a local folder)
    std::string StoreID;   //!< Amazon: log prefixes / log-name stem; Rackspace: the token
    std::string Restore;   //!< Rackspace provider: last identity response (never stored on disk)
    double CreationTime = 0;          //!< endpoint: first day of logs to fetch
    double LastModificationTime = 0;  //!< endpoint: last day of logs to fetch
    std::int32_t Size = 0;
    std::int32_t EmptyFields = 0;

    bool isProvider() const { return DefaultItemType != 0; }
    bool isLocalFolder() const { return EntryID == kLocalFolderEntryID; }

    static constexpr const char* kLocalFolderEntryID = "files";
};

inline constexpr const char* kAmazonCloud = "Amazon Cloud";
inline constexpr const char* kRackspaceCloud = "Rackspace Cloud";
inline constexpr const char* kLocalStorage = "Local Storage";
//! The name of the single provider that gathers local folders.
inline constexpr const char* kLocalProviderName = "Log Files";

//! The default range of a new endpoint: the current moment minus 168 and minus 24 hours.
inline double DefaultStartTime(double now) { return now - 7.0; }
inline double DefaultEndTime(double now) { return now - 1.0; }

//! The record of a new endpoint node: its kind and the default range.
inline TTreeData NewEndpointRecord(double now) {
    TTreeData d;
    d.DefaultItemType = 0;
    d.CreationTime = DefaultStartTime(now);
    d.LastModificationTime = DefaultEndTime(now);
    return d;
}

}  // namespace vantorial::workspace
