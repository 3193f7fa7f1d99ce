// The record every workspace tree node carries, the provider type texts by
// which providers are told apart, and date-times as the system keeps them:
// 64-bit floats counting days since 1899-12-30, the fraction being the time of day.
#pragma once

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

//! A calendar day.
struct CivilDate {
    int year = 1899;
    int month = 12;
    int day = 30;
    friend bool operator==(const CivilDate&, const CivilDate&) = default;
};

bool IsValidDate(int year, int month, int day);
//! Midnight of the day as a date-time; the day must be valid.
double EncodeDate(const CivilDate& date);
//! The day of a date-time (its whole part; the time of day is dropped).
CivilDate DecodeDate(double dateTime);
//! Midnight of the date-time's day.
double DateOf(double dateTime);
//! The current local moment as a date-time.
double NowDateTime();

//! The calendar day of a date-time as "yyyy" sep "mm" sep "dd" (the day part only).
std::string DayText(double dateTime, char separator);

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
