// The file list that the listing of a cloud endpoint hands to the fetch and to
// the combined log: the remote names of the endpoint's logs in listing order
// (day after day, within a day ascending by name), each followed by CR LF. A
// name is the object's full name in its log container (Rackspace) or its full
// key (Amazon); "/" inside it separates path levels.
//
// Every remote name has one local log path in the log store: for Amazon the
// provider's folder, the bucket's folder, then the key's levels; for Rackspace
// the endpoint's folder (region and container), then the name's levels after
// the first (the container's name); without the last extension, each level
// through logs::StoreName. A level that is empty,
// "." or "..", or holds a backslash or a control character is mapped to a
// hashed name, so no remote name leads out of its store folder.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vantorial::sources {

struct FileList {
    std::vector<std::string> names;

    //! Splits the text at CR LF, a lone CR or a lone LF; empty lines give no name.
    static FileList parse(std::string_view text);
    //! Every name followed by CR LF; the empty text for no names.
    std::string format() const;
    bool empty() const { return names.empty(); }
    std::size_t size() const { return names.size(); }
};

//! Where the logs of one cloud endpoint live in the log store. Built from the
//! workspace's store folder mapping (workspace::ProviderStoreFolder,
//! workspace::EndpointStoreFolder), never from raw node names.
struct StorePlace {
    std::string providerFolder;  //!< `LogLocation` + the provider's store folder + "/"
    //! The endpoint's bucket (its subject up to the first "/") for Amazon; empty
    //! for Rackspace, whose object names begin with the logged container.
    std::string bucket;
    bool amazon = false;
    //! Where "combined.log" goes (no trailing "/"); for Rackspace also the per-file logs.
    std::string endpointFolder;
};

//! The local log path of one remote log (see above).
std::string LocalLogPath(const StorePlace& place, std::string_view remoteName);

//! True when the log is stored: a regular file is at its local log path. A
//! temporary file becomes that file only by a rename once the log is complete,
//! so nothing else is compared. Anything else there (a link, a folder) is not a
//! stored log; storing over it is refused and named.
bool IsStored(const std::string& localLogPath);

//! The names of `list` that are not stored yet, in list order, each local log
//! path once (two names that map to the same path are one log).
std::vector<std::string> NewLogs(const StorePlace& place, const FileList& list);

//! Removes the temporary files that stores killed midway left in the folders
//! of the list's local log paths (each folder read once). Call it before the
//! logs are fetched, not while they are stored. Returns how many were removed.
unsigned RemoveStaleStoreTemporaries(const StorePlace& place, const FileList& list);

//! A remote name as messages show it: control characters as "?".
std::string PrintableName(std::string_view name);

}  // namespace vantorial::sources
