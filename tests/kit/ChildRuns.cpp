/*
 * Drives the child processes from the caller's thread: added jobs make progress only while await
 * repeats step. Each step fills the free places in the order of adding, polls the open pipes for a
 * short time, then reads output and collects children that have ended or passed the limit. A child
 * goes from waiting to live to ended, and one that cannot be started goes straight to ended with
 * an error text.
 */
#include "tests/kit/ChildRuns.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace kit {

using Clock = std::chrono::steady_clock;

bool WriteAll(int fd, const void* data, size_t n) {
    const char* at = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t k = ::write(fd, at, n);
        if (k <= 0) return false;
        at += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

// At least one place: with none, step would launch nothing and await would loop for ever.
ChildRuns::ChildRuns(size_t atOnce, Clock::duration limit) : m_atOnce(atOnce > 0 ? atOnce : 1), m_limit(limit) {}

ChildRuns::~ChildRuns() {
    for (Child& c : m_children)
        if (c.live) reap(c, true);
}

size_t ChildRuns::add(Job job) {
    m_children.emplace_back();
    m_children.back().job = std::move(job);
    return m_children.size() - 1;
}

// The reference points into the vector of children, so a later add may leave it dangling.
const ChildEnd& ChildRuns::await(size_t i) {
    while (!m_children.at(i).ended) step();
    return m_children[i].end;
}

void ChildRuns::launch(Child& c) {
    int fds[2];
    // Close-on-exec: a child that execs holds no other child's pipe.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        c.end.error = "no pipe";
        c.ended = true;
        return;
    }
    // Empties the stdio buffers before the fork, or the child would inherit unwritten text and
    // could print it a second time.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        ::_exit(c.job(fds[1]));
    }
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        c.end.error = "no process";
        c.ended = true;
        return;
    }
    // The reads never wait: a killed child's pipe is emptied after it.
    ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    c.pid = pid;
    c.fd = fds[0];
    c.live = true;
    c.end.started = Clock::now();
}

void ChildRuns::read(Child& c) {
    char buf[4096];
    for (;;) {
        const ssize_t k = ::read(c.fd, buf, sizeof buf);
        if (k > 0) {
            c.end.output.append(buf, static_cast<size_t>(k));
            continue;
        }
        if (k == 0) {  // the child closed its end: it is ending
            ::close(c.fd);
            c.fd = -1;
        }
        return;
    }
}

void ChildRuns::reap(Child& c, bool hung) {
    if (hung) ::kill(c.pid, SIGKILL);  // our own child, by its id
    ::waitpid(c.pid, &c.end.status, 0);
    // What the child wrote before its end is still in the pipe and is gathered here.
    if (c.fd >= 0) {
        read(c);
        if (c.fd >= 0) ::close(c.fd);
        c.fd = -1;
    }
    c.end.hung = hung;
    c.end.ended = Clock::now();
    c.live = false;
    c.ended = true;
}

void ChildRuns::step() {
    size_t live = 0;
    for (const Child& c : m_children) live += c.live;
    for (Child& c : m_children) {
        if (live >= m_atOnce) break;
        if (c.live || c.ended) continue;
        launch(c);
        // A failed launch adds 0, so its place goes to the next job in the same pass.
        live += c.live;
    }
    std::vector<pollfd> fds;
    for (const Child& c : m_children)
        if (c.live && c.fd >= 0) fds.push_back({c.fd, POLLIN, 0});
    // A child that closed its pipe is looked at again soon for its end.
    ::poll(fds.data(), fds.size(), fds.size() < live ? 20 : 200);
    for (Child& c : m_children) {
        if (!c.live) continue;
        if (c.fd >= 0) read(c);
        if (Clock::now() - c.end.started > m_limit) {
            reap(c, true);
            continue;
        }
        // Looks for the exit only after the pipe has closed, so all output is in by then; WNOHANG
        // keeps the other children from waiting on this one.
        if (c.fd < 0 && ::waitpid(c.pid, &c.end.status, WNOHANG) == c.pid) {
            c.end.ended = Clock::now();
            c.live = false;
            c.ended = true;
        }
    }
}

}  // namespace kit
