// The problem report: a pre-filled e-mail to the support address with the error
// log and the settings file attached, handed to the user's mail program through
// xdg-email, where the user reviews and sends it. The node file with the account
// keys ("node-config.xml") is never attached.
#pragma once

#include <string>
#include <vector>

namespace vantorial::app {

inline constexpr const char* kSupportAddressKey = "MainForm\\SupportAddress";
inline constexpr const char* kDefaultSupportAddress = "support@vantorial.com";

struct ProblemReport {
    std::string to;
    std::string subject;
    std::string body;
    std::vector<std::string> attachments;  //!< paths that exist
};

//! The operating system's name: PRETTY_NAME (else NAME) of os-release, else the kernel's name.
std::string OperatingSystemName(const std::string& osRelease = "/etc/os-release");

//! The report for the files of `dataFolder`: "error.log" and "config.xml" when they exist.
ProblemReport ComposeProblemReport(const std::string& dataFolder, const std::string& supportAddress,
                                   const std::string& version);

//! The arguments of xdg-email for `report` (the program name not included).
std::vector<std::string> MailArguments(const ProblemReport& report);

}  // namespace vantorial::app
