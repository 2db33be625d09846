#pragma once
// The parts of the POSIX process code, one file per job: spawn.cpp starts
// children (forks on one thread of its own); process.cpp works on a started
// child; subreaper.cpp makes this process the subreaper, reaps its orphans
// and hooks the trees' end to this process's end; process_tree.cpp keeps the
// registry of children and sweeps /proc. process.h stays the one surface.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>

namespace platform {

struct ProcessState {
  pid_t pid = 0;
  std::atomic<bool> terminated{false};
  std::atomic<uint32_t> terminate_code{1};
};

// Waits for a child's end and reaps it.
void reap_pid(pid_t pid);

// Held from a fork until its child is registered, and by every sweep or reap
// of orphans, so neither takes a new child for an orphan.
std::mutex& children_mutex();
// Once: this process becomes the subreaper of its orphaned descendants (the
// children it has by then count as inherited) and reaps those that end.
void start_reaping_orphans();
// Once: exit() and SIGTERM/SIGINT at their default action end the trees of
// the supervised children first.
void end_trees_with_this_process();

// The registry: supervised children (each the leader of its own process
// group) until reaped.
void remember_group(pid_t pgid);
void forget_group(pid_t pgid);
// Records this process's children as inherited. Under children_mutex.
void remember_inherited_children();
// Reaps an ended child that is not supervised.
void reap_unsupervised(pid_t pid);
// Reaps the orphans and inherited children that have ended. Under
// children_mutex.
void reap_orphans();

// What the SIGTERM/SIGINT handler runs; only these must stay
// async-signal-safe (process_tree.cpp says which calls they make).
namespace signal_safe {
bool is_supervised(pid_t pid);
// Kills the groups of `leaders` and every remaining process of their trees;
// `after_pass` (none in the handler) runs after each pass.
void end_trees(const pid_t* leaders, int count, void (*after_pass)());
// The handler itself.
void end_trees_then_die(int sig);
}  // namespace signal_safe

}  // namespace platform
