#pragma once
// Two private LANs, each behind its own MASQUERADE router, joined by a "public"
// namespace that holds the rendezvous server: the setting hole punching is for.
// Every namespace carries the pid in its name and is deleted with the lab, also
// when a test fails half way. Work runs inside a namespace on a thread of its
// own that has entered it (threads it starts stay there).
//
//   lanA eth0 10.0.1.2 -- 10.0.1.1 routerA 198.51.100.2 -- 198.51.100.1 public
//   lanB eth0 10.0.2.2 -- 10.0.2.1 routerB 198.51.100.6 -- 198.51.100.5 public
//
// The rendezvous fake serves on loopback, so the public namespace forwards its
// port on the public address to 127.0.0.1, and lanB, whose device peer addresses its server as 127.0.0.1,
// keeps its loopback down and lets routerB send those datagrams to the public
// address.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace netns {

inline constexpr const char* kServerIp = "198.51.100.1";
inline constexpr const char* kRouterAPublic = "198.51.100.2";
inline constexpr const char* kRouterBPublic = "198.51.100.6";

// Runs a shell command quietly; true when it exits 0.
inline bool Sh(const std::string& cmd) {
    return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

// Output of a shell command (empty on failure).
inline std::string ShOut(const std::string& cmd) {
    std::string out;
    if (FILE* f = ::popen((cmd + " 2>/dev/null").c_str(), "r")) {
        char buf[512];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        ::pclose(f);
    }
    return out;
}

// Why the lab cannot run here, or empty when it can be tried.
inline std::string Unavailable() {
    if (::geteuid() != 0) return "needs root";
    if (!Sh("command -v ip")) return "no ip command";
    if (!Sh("command -v iptables")) return "no iptables command";
    return {};
}

class Lab {
public:
    Lab() {
        const std::string pid = std::to_string(::getpid());
        pub = "vorpub" + pid;
        routerA = "vorra" + pid;
        routerB = "vorrb" + pid;
        lanA = "vorla" + pid;
        lanB = "vorlb" + pid;
    }
    ~Lab() {
        for (const auto& n : m_made)
            if (!Sh("ip netns del " + n)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                if (!Sh("ip netns del " + n)) std::fprintf(stderr, "could not delete namespace %s\n", n.c_str());
            }
    }
    Lab(const Lab&) = delete;
    Lab& operator=(const Lab&) = delete;

    std::string pub, routerA, routerB, lanA, lanB;

    // Makes the namespaces, links, addresses, routes and NAT rules; false (with
    // the failing step in error()) when any step fails.
    bool Build() {
        for (const auto& n : {pub, routerA, routerB, lanA, lanB}) {
            if (!run("ip netns add " + n)) return false;
            m_made.push_back(n);
        }
        const std::string P = "ip -n " + pub + " ", RA = "ip -n " + routerA + " ", RB = "ip -n " + routerB + " ",
                          LA = "ip -n " + lanA + " ", LB = "ip -n " + lanB + " ";
        const std::vector<std::string> steps = {
            // Wires: public <-> routers, routers <-> LANs (eth0 on the LAN side).
            P + "link add vpa type veth peer name wan netns " + routerA,
            P + "link add vpb type veth peer name wan netns " + routerB,
            RA + "link add lan type veth peer name eth0 netns " + lanA,
            RB + "link add lan type veth peer name eth0 netns " + lanB,
            // Public namespace: the server's address, forwarding between the routers.
            P + "addr add 198.51.100.1/30 dev vpa", P + "addr add 198.51.100.5/30 dev vpb",
            P + "link set lo up", P + "link set vpa up", P + "link set vpb up",
            ex(pub, "sysctl -qw net.ipv4.ip_forward=1"),
            ex(pub, "sysctl -qw net.ipv4.conf.all.route_localnet=1"),
            ex(pub, "sysctl -qw net.ipv4.conf.vpa.route_localnet=1"),
            ex(pub, "sysctl -qw net.ipv4.conf.vpb.route_localnet=1"),
            // Router A.
            RA + "addr add 198.51.100.2/30 dev wan", RA + "addr add 10.0.1.1/24 dev lan",
            RA + "link set wan up", RA + "link set lan up", RA + "route add default via 198.51.100.1",
            ex(routerA, "sysctl -qw net.ipv4.ip_forward=1"),
            ex(routerA, "iptables -t nat -A POSTROUTING -o wan -j MASQUERADE"),
            // As home routers do, unsolicited datagrams to the router are dropped, so an
            // early punch from the far side leaves no state that would move the mapping.
            ex(routerA, "iptables -A INPUT -i wan -p udp -m conntrack --ctstate NEW -j DROP"),
            // Counts what reaches LAN A straight from router B (the punched path).
            ex(routerA, "iptables -A FORWARD -i wan -s 198.51.100.6 -p udp"),
            // Router B, which also passes its LAN's loopback-addressed server datagrams on.
            RB + "addr add 198.51.100.6/30 dev wan", RB + "addr add 10.0.2.1/24 dev lan",
            RB + "link set wan up", RB + "link set lan up", RB + "route add default via 198.51.100.5",
            ex(routerB, "sysctl -qw net.ipv4.ip_forward=1"),
            ex(routerB, "sysctl -qw net.ipv4.conf.all.route_localnet=1"),
            ex(routerB, "sysctl -qw net.ipv4.conf.lan.route_localnet=1"),
            ex(routerB, "iptables -t nat -A PREROUTING -i lan -d 127.0.0.1 -p udp -j DNAT --to-destination 198.51.100.1"),
            ex(routerB, "iptables -t nat -A POSTROUTING -o wan -j MASQUERADE"),
            ex(routerB, "iptables -A INPUT -i wan -p udp -m conntrack --ctstate NEW -j DROP"),
            // The LANs.
            LA + "addr add 10.0.1.2/24 dev eth0", LA + "link set eth0 up", LA + "link set lo up",
            LA + "route add default via 10.0.1.1",
            LB + "addr add 10.0.2.2/24 dev eth0", LB + "link set eth0 up", LB + "route add default via 10.0.2.1",
            ex(lanB, "sysctl -qw net.ipv4.conf.all.route_localnet=1"),
            ex(lanB, "sysctl -qw net.ipv4.conf.eth0.route_localnet=1"),
        };
        for (const auto& s : steps)
            if (!run(s)) return false;
        return true;
    }
    const std::string& error() const { return m_error; }

    // Passes datagrams for the public address and this port to a server that
    // listens on 127.0.0.1 in the public namespace.
    bool ForwardToLoopback(uint16_t port) {
        return run(ex(pub, "iptables -t nat -A PREROUTING -d 198.51.100.1 -p udp --dport " + std::to_string(port) +
                               " -j DNAT --to-destination 127.0.0.1"));
    }

    // Datagrams router A passed from router B's public address into LAN A.
    long PunchedPackets() const {
        const std::string out = ShOut("ip netns exec " + routerA + " iptables -L FORWARD -v -n -x");
        size_t at = out.find(kRouterBPublic);
        if (at == std::string::npos) return -1;
        size_t line = out.rfind('\n', at);
        line = line == std::string::npos ? 0 : line + 1;
        return std::strtol(out.c_str() + line, nullptr, 10);
    }

    // Drops datagrams between the two routers at router A, each direction with
    // this probability (0: no loss rule).
    bool SetLoss(double probability) {
        Sh("ip netns exec " + routerA + " iptables -F vorloss");
        Sh("ip netns exec " + routerA + " iptables -N vorloss");
        if (!run(ex(routerA, "iptables -C FORWARD -j vorloss")) && !run(ex(routerA, "iptables -I FORWARD -j vorloss")))
            return false;
        if (probability <= 0) return true;
        char p[32];
        std::snprintf(p, sizeof p, "%.4f", probability);
        const std::string stat = std::string(" -m statistic --mode random --probability ") + p + " -j DROP";
        return run(ex(routerA, "iptables -A vorloss -i wan -s 198.51.100.6 -p udp" + stat)) &&
               run(ex(routerA, "iptables -A vorloss -o wan -d 198.51.100.6 -p udp" + stat));
    }

    // Runs fn on a thread that has entered namespace `ns`; false when it could
    // not enter it (fn not run).
    static bool In(const std::string& ns, const std::function<void()>& fn) {
        bool entered = false;
        std::thread t([&] {
            const int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) return;
            entered = ::setns(fd, CLONE_NEWNET) == 0;
            ::close(fd);
            if (entered) fn();
        });
        t.join();
        return entered;
    }

private:
    static std::string ex(const std::string& ns, const std::string& cmd) { return "ip netns exec " + ns + " " + cmd; }
    bool run(const std::string& cmd) {
        if (Sh(cmd)) return true;
        if (m_error.empty()) m_error = cmd;
        return false;
    }

    std::vector<std::string> m_made;
    std::string m_error;
};

}  // namespace netns
