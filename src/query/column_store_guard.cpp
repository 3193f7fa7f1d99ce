// The SIGBUS guard: the mapped ranges of columns files and the files they
// belong to, so that a file cut short by another program while mapped is
// named when an access fails, instead of the process dying silently.
#include "query/column_store_internal.hpp"

#include <csignal>
#include <mutex>
#include <unistd.h>

namespace vantorial::query::colstore {
namespace {

struct GuardSlot {
    std::atomic<std::uintptr_t> begin{0};
    std::atomic<std::uintptr_t> end{0};
    char message[640];
    std::atomic<std::size_t> messageBytes{0};
};
constexpr std::size_t kGuardSlots = 64;
GuardSlot gGuards[kGuardSlots];
struct sigaction gPreviousBus;
std::once_flag gGuardInstalled;

void onBusError(int sig, siginfo_t* info, void* context) {
    const auto at = reinterpret_cast<std::uintptr_t>(info->si_addr);
    for (auto& g : gGuards) {
        const std::uintptr_t b = g.begin.load(std::memory_order_acquire);
        if (b && at >= b && at < g.end.load(std::memory_order_acquire)) {
            ssize_t ignored = ::write(2, g.message, g.messageBytes.load());
            (void)ignored;
            ::_exit(75);
        }
    }
    if ((gPreviousBus.sa_flags & SA_SIGINFO) && gPreviousBus.sa_sigaction) {
        gPreviousBus.sa_sigaction(sig, info, context);
        return;
    }
    if (gPreviousBus.sa_handler != SIG_DFL && gPreviousBus.sa_handler != SIG_IGN) {
        gPreviousBus.sa_handler(sig);
        return;
    }
    // Not ours: the default action, as if no handler had been installed.
    ::signal(SIGBUS, SIG_DFL);
    ::raise(SIGBUS);
}

}  // namespace

int guardRange(const void* base, std::size_t size, const std::string& path) {
    std::call_once(gGuardInstalled, [] {
        struct sigaction sa {};
        sa.sa_sigaction = onBusError;
        sa.sa_flags = SA_SIGINFO;
        sigemptyset(&sa.sa_mask);
        ::sigaction(SIGBUS, &sa, &gPreviousBus);
    });
    for (std::size_t k = 0; k < kGuardSlots; ++k) {
        std::uintptr_t expected = 0;
        // A slot is claimed by setting its end first; begin published last.
        if (gGuards[k].end.load() != 0) continue;
        if (!gGuards[k].end.compare_exchange_strong(expected, reinterpret_cast<std::uintptr_t>(base) + size)) continue;
        std::string m = "vantorial: the columns file '" + path +
                        "' was cut short by another program while in use; it is built again from its log "
                        "when the report is next opened\n";
        if (m.size() > sizeof gGuards[k].message) m.resize(sizeof gGuards[k].message);
        std::memcpy(gGuards[k].message, m.data(), m.size());
        gGuards[k].messageBytes.store(m.size());
        gGuards[k].begin.store(reinterpret_cast<std::uintptr_t>(base), std::memory_order_release);
        return int(k);
    }
    return -1;  // every slot taken: the mapping is still used, without a named message
}

void unguard(int slot) {
    if (slot < 0) return;
    gGuards[slot].begin.store(0, std::memory_order_release);
    gGuards[slot].end.store(0, std::memory_order_release);
}

}  // namespace vantorial::query::colstore
