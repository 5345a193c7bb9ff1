#include "platform/reaper.h"

#include "platform/fd.h"
#include "platform/process_tree.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace reaper {

namespace {

struct State {
    std::mutex spawn_mutex;
    std::unordered_set<pid_t> spawned; // guarded by spawn_mutex

    // One pass at a time; guards watched.
    std::mutex pass_mutex;
    // Orphans still running, by the pidfd that wakes the thread as each ends
    // (where no SIGCHLD reaches us: a toolkit may take that signal over).
    std::unordered_map<pid_t, fd::Fd> watched;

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

// Reaps the orphans that ended and watches those still running. Orphans are
// the main thread's children that this process did not start and that live
// outside its own process group (a toolkit's own children share that group
// and are left to it); the list holds nothing of the runs other threads
// wait for, so a pass costs the same however many are in flight.
void pass()
{
    State& s = state();
    std::lock_guard pass_lock(s.pass_mutex);
    if (s.running)
        take_sigchld();
    const pid_t self = ::getpid();
    const pid_t own_group = ::getpgrp();
    std::vector<pid_t> ended, running;
    std::unordered_set<pid_t> present;
    for (pid_t pid : process::main_thread_children()) {
        auto stat = process::stat_of(pid);
        if (!stat || stat->ppid != self || stat->pgrp == own_group)
            continue;
        present.insert(pid);
        (stat->state == 'Z' ? ended : running).push_back(pid);
    }
    {
        std::lock_guard lock(s.spawn_mutex);
        for (pid_t pid : ended) {
            s.watched.erase(pid);
            if (!s.spawned.contains(pid))
                ::waitpid(pid, nullptr, WNOHANG);
        }
        for (pid_t pid : running)
            if (!s.spawned.contains(pid) && !s.watched.contains(pid))
                if (fd::Fd pidfd(process::open_pidfd(pid)); pidfd.get() >= 0)
                    s.watched.emplace(pid, std::move(pidfd));
    }
    std::erase_if(s.watched, [&](const auto& entry) { return !present.contains(entry.first); });
}

void reap_forever()
{
    // Signals are for the threads that wait for them.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    State& s = state();
    std::vector<pollfd> fds;
    for (;;) {
        fds.assign(1, pollfd{s.wake.get(), POLLIN, 0});
        {
            std::lock_guard lock(s.pass_mutex);
            for (const auto& [pid, pidfd] : s.watched)
                fds.push_back(pollfd{pidfd.get(), POLLIN, 0});
        }
        if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
            // Whoever nudges reaps from here on, as without a thread.
            s.running = false;
            return;
        }
        uint64_t count = 0;
        (void)!::read(s.wake.get(), &count, sizeof count);
        pass();
    }
}

} // namespace

std::unique_lock<std::mutex> lock_for_spawn()
{
    return std::unique_lock(state().spawn_mutex);
}

void track(pid_t pid)
{
    state().spawned.insert(pid);
}

void forget(pid_t pid)
{
    std::lock_guard lock(state().spawn_mutex);
    state().spawned.erase(pid);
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
        std::lock_guard pass_lock(s.pass_mutex);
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
