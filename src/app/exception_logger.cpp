#include "app/exception_logger.hpp"

#include <backtrace.h>
#include <cxxabi.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>

#include "app/error_log.hpp"
#include "logs/output_file.hpp"
#include "logs/hex.hpp"

namespace vantorial::app {
namespace {

constexpr std::size_t kMostFrames = 32;

std::mutex loggerMutex;
ExceptionLogger* current = nullptr;  // guarded by loggerMutex
thread_local bool inHook = false;     // a throw made while logging is not logged again

struct Frame {
    std::uintptr_t pc = 0;
    std::string file, function;
    int line = 0;
};

backtrace_state* Symbols() {
    // Created once and kept: libbacktrace has no way to free a state. Threaded, as
    // exceptions are thrown on worker threads too.
    static backtrace_state* state = backtrace_create_state(nullptr, 1, [](void*, const char*, int) {}, nullptr);
    return state;
}

std::string Demangled(const char* name) {
    if (!name || !*name) return {};
    int status = 0;
    char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    if (status != 0 || !d) return name;
    std::string out(d);
    std::free(d);
    return out;
}

std::string Hex(std::uintptr_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "$%08" PRIXPTR, value);
    return text;
}

std::string Module(std::uintptr_t pc) {
    Dl_info info{};
    if (!::dladdr(reinterpret_cast<void*>(pc), &info) || !info.dli_fname) return {};
    const char* slash = std::strrchr(info.dli_fname, '/');
    return slash ? slash + 1 : info.dli_fname;
}

std::string Location(const Frame& f) {
    return "Module \"" + Module(f.pc) + "\", Procedure \"" +
           (f.function.starts_with("_Z") ? Demangled(f.function.c_str()) : f.function) + "\", Unit \"" + f.file +
           "\", Line " + std::to_string(f.line);
}

// The call frames of the running thread, innermost first, from the throw on.
std::vector<Frame> ThrowFrames(void* at) {
    std::vector<Frame> frames;
    backtrace_state* state = Symbols();
    if (!state) return frames;
    frames.reserve(kMostFrames + 8);
    backtrace_full(
        state, 0,
        [](void* data, std::uintptr_t pc, const char* file, int line, const char* function) {
            auto& v = *static_cast<std::vector<Frame>*>(data);
            if (v.size() >= kMostFrames + 8) return 1;
            v.push_back(Frame{pc, file ? file : "", function ? function : "", line});
            return 0;
        },
        [](void*, const char*, int) {}, &frames);
    // The frames of the hook itself go; libbacktrace gives the address before the return.
    const auto ret = reinterpret_cast<std::uintptr_t>(at);
    for (std::size_t i = 0; i < frames.size(); ++i)
        if (frames[i].pc == ret || frames[i].pc + 1 == ret) {
            frames.erase(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(i));
            break;
        }
    if (frames.size() > kMostFrames) frames.resize(kMostFrames);
    return frames;
}

}  // namespace

std::vector<std::string> ExceptionLogger::Entries(void* object, const std::type_info* type, void* at) {
    std::string head = "Exception " + (type ? Demangled(type->name()) : std::string("(unknown)"));
    void* adjusted = object;
    if (type && typeid(std::exception).__do_catch(type, &adjusted, 1))
        head += std::string(": ") + static_cast<const std::exception*>(adjusted)->what();

    const std::vector<Frame> frames = ThrowFrames(at);
    Frame site;
    site.pc = reinterpret_cast<std::uintptr_t>(at);
    if (!frames.empty()) site = frames.front();

    std::vector<std::string> out;
    out.reserve(5 + 3 * frames.size());
    out.emplace_back();
    out.push_back(std::move(head));
    out.push_back("  Exception occured at " + Hex(site.pc) + " (" + Location(site) + ")");
    out.emplace_back("  Except frame-dump:");
    for (const Frame& f : frames) {
        out.push_back("    Frame at " + Hex(f.pc) + " (type: efkUnknown)");
        out.push_back("      Code at " + Hex(f.pc));
        out.push_back("      " + Location(f));
    }
    out.emplace_back();
    return out;
}

ExceptionLogger::ExceptionLogger(ErrorLog& log, Clock clock) : log_(log), clock_(std::move(clock)) {
    {
        std::lock_guard lock(loggerMutex);
        previous_ = current;
        current = this;
    }
    InstallFaultHandler(log_.path());
}

ExceptionLogger::~ExceptionLogger() {
    std::lock_guard lock(loggerMutex);
    if (current == this) current = previous_;
    if (current) InstallFaultHandler(current->log_.path());
    else RemoveFaultHandler();
}

void ExceptionLogger::record(void* object, const std::type_info* type, void* at) noexcept {
    try {
        const std::vector<std::string> entries = Entries(object, type, at);
        log_.add(entries, clock_ ? clock_() : std::string());  // a log that cannot be written is skipped
    } catch (...) {
    }
}

ThrowLogPause::ThrowLogPause() : was_(inHook) { inHook = true; }
ThrowLogPause::~ThrowLogPause() { inHook = was_; }

// ---------------------------------------------------------------- processor faults

namespace {

int faultFolder = -1;
char faultName[256];
struct sigaction previousActions[3];
constexpr int kFaultSignals[3] = {SIGSEGV, SIGFPE, SIGBUS};
bool faultInstalled = false;
alignas(16) char faultStack[64 * 1024];

// Async-signal-safe text building into a fixed buffer.
struct Text {
    char data[1024];
    std::size_t size = 0;
    void add(const char* s) {
        while (*s && size < sizeof data) data[size++] = *s++;
    }
    void number(unsigned long long v, unsigned base, int width) {
        char digits[32];
        int n = 0;
        do {
            digits[n++] = logs::kHexUpper[v % base];
            v /= base;
        } while (v && n < 32);
        while (n < width && n < 32) digits[n++] = '0';
        while (n > 0 && size < sizeof data) data[size++] = digits[--n];
    }
    void hex(unsigned long long v) {
        add("$");
        number(v, 16, 8);
    }
};

// "[YYYY-MM-DD HH:MM:SS UTC]Error>": the locale is out of reach in a signal handler.
void Stamp(Text& t) {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    long long secs = now.tv_sec;
    long long days = secs / 86400, rem = secs % 86400;
    if (rem < 0) rem += 86400, --days;
    // Civil date from days since 1970-01-01 (Howard Hinnant's algorithm).
    days += 719468;
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(days - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    const long long y = static_cast<long long>(yoe) + era * 400 + (m <= 2);
    t.add("[");
    t.number(static_cast<unsigned long long>(y), 10, 4);
    t.add("-");
    t.number(m, 10, 2);
    t.add("-");
    t.number(d, 10, 2);
    t.add(" ");
    t.number(static_cast<unsigned long long>(rem / 3600), 10, 2);
    t.add(":");
    t.number(static_cast<unsigned long long>(rem / 60 % 60), 10, 2);
    t.add(":");
    t.number(static_cast<unsigned long long>(rem % 60), 10, 2);
    t.add(" UTC]Error>");
}

void OnFault(int signal, siginfo_t* info, void* context) {
    std::uintptr_t pc = 0;
#if defined(__x86_64__)
    if (context) pc = static_cast<std::uintptr_t>(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    if (context) pc = static_cast<std::uintptr_t>(static_cast<ucontext_t*>(context)->uc_mcontext.pc);
#endif
    const auto address = reinterpret_cast<std::uintptr_t>(info ? info->si_addr : nullptr);
    Text t;
    Stamp(t);
    t.add(">\r\n");
    Stamp(t);
    if (signal == SIGSEGV) t.add("Exception SIGSEGV: Access violation at address ");
    else if (signal == SIGBUS) t.add("Exception SIGBUS: Bus error at address ");
    else t.add("Exception SIGFPE: Arithmetic fault at address ");
    t.hex(address);
    t.add(" (OS Exception)>\r\n");
    Stamp(t);
    t.add("  Exception occured at ");
    t.hex(pc);
    t.add(" (Module \"\", Procedure \"\", Unit \"\", Line 0)>\r\n");
    Stamp(t);
    t.add("  Except frame-dump:>\r\n");
    Stamp(t);
    t.add(">\r\n");
    const int fd = ::openat(faultFolder, faultName, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
        logs::WriteAll(fd, t.data, t.size);
        ::close(fd);
    }
    // The program ends as it would have without this handler.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(signal, &dfl, nullptr);
    ::raise(signal);
}

}  // namespace

bool InstallFaultHandler(const std::string& logPath) {
    const std::size_t slash = logPath.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : logPath.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? logPath : logPath.substr(slash + 1);
    if (name.empty() || name.size() >= sizeof faultName) return false;
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    RemoveFaultHandler();
    faultFolder = fd;
    std::memcpy(faultName, name.c_str(), name.size() + 1);
    // A stack of its own, so that a stack overflow still gets its entry.
    stack_t stack{};
    stack.ss_sp = faultStack;
    stack.ss_size = sizeof faultStack;
    ::sigaltstack(&stack, nullptr);
    struct sigaction action {};
    action.sa_sigaction = OnFault;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    for (int i = 0; i < 3; ++i) ::sigaction(kFaultSignals[i], &action, &previousActions[i]);
    faultInstalled = true;
    return true;
}

void RemoveFaultHandler() {
    if (!faultInstalled) return;
    for (int i = 0; i < 3; ++i) ::sigaction(kFaultSignals[i], &previousActions[i], nullptr);
    faultInstalled = false;
    ::close(faultFolder);
    faultFolder = -1;
}

}  // namespace vantorial::app

// The hook on every throw: the runtime's __cxa_throw, preceded by the logger.
// The program's own definition comes first in symbol lookup, so throws made in
// shared libraries (the C++ library's own, Qt's) pass through it as well.
namespace __cxxabiv1 {
extern "C" [[noreturn]] void __cxa_throw(void* object, std::type_info* type, void (*destroy)(void*)) {
    using Throw = void (*)(void*, std::type_info*, void (*)(void*));
    static const Throw runtime = reinterpret_cast<Throw>(::dlsym(RTLD_NEXT, "__cxa_throw"));
    if (!vantorial::app::inHook) {
        vantorial::app::inHook = true;
        try {
            std::lock_guard lock(vantorial::app::loggerMutex);
            if (vantorial::app::current) vantorial::app::current->record(object, type, __builtin_return_address(0));
        } catch (...) {
        }
        vantorial::app::inHook = false;
    }
    if (!runtime) std::abort();
    runtime(object, type, destroy);
    __builtin_unreachable();
}
}  // namespace __cxxabiv1
