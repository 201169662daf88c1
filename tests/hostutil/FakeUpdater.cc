// A stand-in for the agent's updater: announces itself in its working directory
// the way the real one does ("pid.txt", then "cur_version.txt") and waits for a
// signal. A file "fake_mode" changes that: "pid-only" writes "pid.txt" only,
// "version-only" "cur_version.txt" only, "exit" writes both and ends, and
// "ignore-term" writes both and ignores SIGTERM.
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <string>

int main() {
    std::string mode;
    std::ifstream("fake_mode") >> mode;
    if (mode == "ignore-term") {
        std::signal(SIGTERM, SIG_IGN);
    }
    if (mode != "version-only") {
        std::ofstream("pid.txt") << ::getpid() << "\n";
    }
    if (mode != "pid-only") {
        std::ofstream("cur_version.txt") << "9.9.9-fake";
    }
    if (mode == "exit") {
        return 0;
    }
    for (;;) {
        ::pause();
    }
}
