#include "platform/reaper.h"

#include "platform/fd.h"
#include "platform/process_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

namespace reaper {

namespace {

struct State {
    // One pass at a time; also held by a start on the main thread until its
    // child is registered.
    std::mutex look_mutex;
    std::mutex registered_mutex;
    std::unordered_set<pid_t> registered; // guarded by registered_mutex

    fd::Fd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    std::once_flag started;
    std::atomic<bool> running{false};
};

// Never destroyed: the thread outlives every static.
State& state()
{
    static State* s = new State;
    return *s;
}

int g_wake = -1; // written before the handler is installed

// What had SIGCHLD before our handler, which ours hands the signal on to. A
// toolkit may later put a handler of its own over ours (one that reaps its
// own children that way, and hands nothing on); each pass puts ours back in
// front of it. Two slots, so that a handler running while one is written
// reads the other, whole.
struct sigaction g_previous[2];
std::atomic<int> g_current{0};

// Wakes the thread, then hands the signal on to whoever had it before.
void on_child(int signal, siginfo_t* info, void* context)
{
    const int saved = errno;
    uint64_t one = 1;
    (void)!::write(g_wake, &one, sizeof one);
    const struct sigaction& previous = g_previous[g_current.load(std::memory_order_acquire)];
    if (previous.sa_flags & SA_SIGINFO) {
        if (previous.sa_sigaction)
            previous.sa_sigaction(signal, info, context);
    } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
        previous.sa_handler(signal);
    }
    errno = saved;
}

bool is_ours(const struct sigaction& action)
{
    return (action.sa_flags & SA_SIGINFO) && action.sa_sigaction == on_child;
}

void hand_on_to(const struct sigaction& action)
{
    const int next = 1 - g_current.load(std::memory_order_relaxed);
    g_previous[next] = action;
    g_current.store(next, std::memory_order_release);
}

// Puts our handler in front of whatever holds SIGCHLD, unless ours does.
// Passes run one at a time, so only one thread writes the slots.
void take_sigchld()
{
    struct sigaction now { };
    if (::sigaction(SIGCHLD, nullptr, &now) != 0 || is_ours(now) || now.sa_handler == SIG_IGN)
        return;
    // Handed on before ours is in place, and again should the handler have
    // changed in between, so no signal goes unhanded.
    hand_on_to(now);
    struct sigaction ours {
    }, replaced{};
    ours.sa_sigaction = on_child;
    ours.sa_flags = SA_SIGINFO | SA_RESTART | SA_NOCLDSTOP;
    sigemptyset(&ours.sa_mask);
    if (::sigaction(SIGCHLD, &ours, &replaced) == 0 && !is_ours(replaced)
        && (replaced.sa_handler != now.sa_handler || replaced.sa_flags != now.sa_flags))
        hand_on_to(replaced);
}

bool ours_in_front()
{
    struct sigaction now { };
    return ::sigaction(SIGCHLD, nullptr, &now) == 0 && is_ours(now);
}

// The pids that pidfds of this process refer to (their fdinfo's "Pid:"):
// whoever holds one waits for that process. None when /proc cannot be read.
std::optional<std::unordered_set<pid_t>> held_by_pidfds()
{
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir)
        return std::nullopt;
    std::unordered_set<pid_t> held;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        char target[64];
        ssize_t n = ::readlinkat(::dirfd(dir), entry->d_name, target, sizeof target - 1);
        if (n <= 0)
            continue;
        target[n] = '\0';
        if (!std::strstr(target, "pidfd"))
            continue;
        fd::Fd info(::open((std::string("/proc/self/fdinfo/") + entry->d_name).c_str(), O_RDONLY | O_CLOEXEC));
        if (info.get() < 0)
            continue;
        char text[512];
        ssize_t got = ::read(info.get(), text, sizeof text - 1);
        if (got <= 0)
            continue;
        text[got] = '\0';
        // "Pid:" is never the first line ("pos:" is); -1 once it was reaped.
        if (const char* line = std::strstr(text, "\nPid:"))
            if (long pid = std::strtol(line + 5, nullptr, 10); pid > 0)
                held.insert(static_cast<pid_t>(pid));
    }
    ::closedir(dir);
    return held;
}

// Reaps the orphans that ended. They are among the main thread's children,
// with the children the main thread started (registered, or a toolkit's,
// which holds a pidfd on each); children of other threads are not on that
// list, so a pass costs the same however many runs other threads wait for.
// A live orphan is only asked whether it ended.
void pass()
{
    State& s = state();
    std::lock_guard look(s.look_mutex);
    if (s.running)
        take_sigchld();
    std::vector<pid_t> unregistered = process::main_thread_children();
    {
        std::lock_guard lock(s.registered_mutex);
        std::erase_if(unregistered, [&](pid_t pid) { return s.registered.contains(pid); });
    }
    std::vector<pid_t> ended;
    for (pid_t pid : unregistered) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
            ended.push_back(pid);
    }
    if (ended.empty())
        return;
    // Looked at only once something ended: what a toolkit waits for.
    auto held = held_by_pidfds();
    if (!held)
        return;
    for (pid_t pid : ended)
        if (!held->contains(pid))
            ::waitpid(pid, nullptr, WNOHANG);
}

// How often the thread looks whether something put its own SIGCHLD handler
// in front of ours, so an orphan's end could go unheard: a pass puts ours
// back, and reaps what ended meanwhile.
constexpr int handler_check_ms = 1000;

void reap_forever()
{
    // Signals are for the threads that wait for them.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    State& s = state();
    for (;;) {
        pollfd wake{s.wake.get(), POLLIN, 0};
        int ready = ::poll(&wake, 1, handler_check_ms);
        if (ready < 0 && errno != EINTR) {
            // Whoever nudges reaps from here on, as without a thread.
            s.running = false;
            return;
        }
        if (ready == 0 && ours_in_front())
            continue;
        uint64_t count = 0;
        (void)!::read(s.wake.get(), &count, sizeof count);
        pass();
    }
}

} // namespace

std::unique_lock<std::mutex> lock_for_spawn()
{
    if (::gettid() != ::getpid())
        return {};
    return std::unique_lock(state().look_mutex);
}

void track(pid_t pid)
{
    State& s = state();
    std::lock_guard lock(s.registered_mutex);
    s.registered.insert(pid);
}

void forget(pid_t pid)
{
    State& s = state();
    std::lock_guard lock(s.registered_mutex);
    s.registered.erase(pid);
}

void start()
{
    State& s = state();
    std::call_once(s.started, [&s] {
        if (s.wake.get() < 0)
            return;
        g_wake = s.wake.get();
        // A process that ignores SIGCHLD has no zombies to reap.
        struct sigaction now { };
        if (::sigaction(SIGCHLD, nullptr, &now) != 0 || now.sa_handler == SIG_IGN)
            return;
        try {
            std::thread(reap_forever).detach();
        } catch (const std::system_error&) {
            return;
        }
        s.running = true;
        std::lock_guard look(s.look_mutex);
        take_sigchld();
    });
}

void nudge()
{
    State& s = state();
    if (!s.running) {
        // No thread to wake (never started, or none could be had): the
        // caller reaps, as the thread would have.
        pass();
        return;
    }
    uint64_t one = 1;
    (void)!::write(s.wake.get(), &one, sizeof one);
}

void reap_now()
{
    pass();
}

} // namespace reaper
