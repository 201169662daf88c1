// A stand-in for the agent's updater: announces itself in its working directory
// the way the real one does ("pid.txt", then "cur_version.txt") and waits for a
// signal. A file "fake_mode" changes that: "pid-only" writes "pid.txt" only,
// "version-only" "cur_version.txt" only, "exit" writes both and ends, and
// "ignore-term" writes both and ignores SIGTERM.
// It writes nothing unless the working directory is the one its path names (as
// when the agent or a test starts it in the update directory): started by hand
// from elsewhere, it must not leave its markers there.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>

namespace {

bool StartedInItsOwnDirectory(const char* path) {
    const std::string self = path == nullptr ? "" : path;
    const std::size_t slash = self.rfind('/');
    if (slash == std::string::npos) {
        return false;
    }
    const std::string dir = slash == 0 ? "/" : self.substr(0, slash);
    struct stat own {};
    struct stat cwd {};
    return ::stat(dir.c_str(), &own) == 0 && ::stat(".", &cwd) == 0 && own.st_dev == cwd.st_dev &&
           own.st_ino == cwd.st_ino;
}

} // namespace

int main(int, char** argv) {
    if (!StartedInItsOwnDirectory(argv[0])) {
        std::fprintf(stderr, "fake updater: start it in its own directory\n");
        return 2;
    }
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
