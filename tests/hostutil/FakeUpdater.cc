// A stand-in for the agent's updater: announces itself in its working directory
// the way the real one does ("pid.txt", then "cur_version.txt") and waits for a
// signal. A file "fake_mode" holding "pid-only" makes it write "pid.txt" only.
#include <unistd.h>

#include <fstream>
#include <string>

int main() {
    std::string mode;
    std::ifstream("fake_mode") >> mode;
    std::ofstream("pid.txt") << ::getpid() << "\n";
    if (mode != "pid-only") {
        std::ofstream("cur_version.txt") << "9.9.9-fake";
    }
    for (;;) {
        ::pause();
    }
}
