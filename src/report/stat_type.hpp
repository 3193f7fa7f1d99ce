// The kind of log behind a report, which decides the S3 filter condition.
#pragma once

namespace vantorial::report {

//! The kind of log a report is built on. The numbers are part of the command
//! line (`vantorial-cli report --stat-type N`) and stay as they are.
enum class StatType : int {
    Other = 0,       //!< Rackspace Cloud Files or local logs
    S3Access = 1,    //!< Amazon S3 server access logs
    CloudFront = 2,  //!< Amazon CloudFront access logs
};

}  // namespace vantorial::report
