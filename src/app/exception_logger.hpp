// The exception logger: while an ExceptionLogger lives, every C++ exception
// thrown in the process, caught or not, adds its entries to the error log:
//   ""
//   "Exception " class [": " message] [" (OS Exception)"]
//   "  Exception occured at $ADDR (Module "m", Procedure "p", Unit "file", Line n)"
//   "  Except frame-dump:"
//   per frame, innermost first:
//   "    Frame at $ADDR (type: efkUnknown)" / "      Code at $ADDR" /
//   "      Module "m", Procedure "p", Unit "file", Line n"
//   ""
// The hook sits on the throw itself (this program's own __cxa_throw, which then
// calls the runtime's), so it sees exceptions that are caught as well. The C++
// runtime keeps no chain of handler frames; the dump lists the call frames of the
// throw, each of kind "efkUnknown". File, line and procedure come from the debug
// information (libbacktrace); fields it cannot resolve are "" and 0.
//
// Logging never disturbs the exception: anything that fails inside the hook (a
// full disk, no memory) is swallowed there, and a throw made while logging is not
// logged again (a per-thread guard).
//
// Processor faults (SIGSEGV, SIGFPE, SIGBUS) are written as " (OS Exception)"
// entries by a signal handler that uses async-signal-safe calls only, into the
// error log's file opened relative to a folder descriptor taken beforehand; the
// signal is then raised again with its default action, so the program ends as it
// would have.
#pragma once

#include <functional>
#include <string>
#include <typeinfo>
#include <vector>

namespace vantorial::app {

class ErrorLog;

class ExceptionLogger {
public:
    using Clock = std::function<std::string()>;  //!< the time text of an entry

    //! Starts logging every throw into `log` and installs the fault handler. One
    //! logger at a time: a second one replaces the first until it ends.
    ExceptionLogger(ErrorLog& log, Clock clock);
    ~ExceptionLogger();
    ExceptionLogger(const ExceptionLogger&) = delete;
    ExceptionLogger& operator=(const ExceptionLogger&) = delete;

    //! The entries of one exception: the object thrown, its type and the address
    //! of the throw (the return address into the thrower).
    static std::vector<std::string> Entries(void* object, const std::type_info* type, void* at);

    //! Called by the throw hook.
    void record(void* object, const std::type_info* type, void* at) noexcept;

private:
    ErrorLog& log_;
    Clock clock_;
    ExceptionLogger* previous_ = nullptr;
};

//! While one lives, throws made on this thread are not logged (the error log's own
//! failures, which it reports itself).
class ThrowLogPause {
public:
    ThrowLogPause();
    ~ThrowLogPause();
    ThrowLogPause(const ThrowLogPause&) = delete;
    ThrowLogPause& operator=(const ThrowLogPause&) = delete;

private:
    bool was_;
};

//! Installs the handler of SIGSEGV, SIGFPE and SIGBUS that appends " (OS Exception)"
//! entries to `logPath` and then ends the program with the signal. Returns false
//! when the log's folder cannot be opened (nothing installed then).
bool InstallFaultHandler(const std::string& logPath);
//! Restores the handlers that were there before.
void RemoveFaultHandler();

}  // namespace vantorial::app
