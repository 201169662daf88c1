// The floor of an idle host: loads the shared libraries named on the command line
// (the ones the host has mapped), initialises OpenSSL as the runtime does and
// uses its AES and MD5 once, then sleeps until SIGTERM. The idle benchmark
// compares the host's RSS with this program's. With "--wake-ms N" first it also
// runs one bare thread that wakes every N ms and does nothing: the CPU floor of
// a loop at that period.
#include <dlfcn.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace {

bool UseCiphersOnce() {
    unsigned char key[32] = {0};
    unsigned char in[64] = {0};
    unsigned char out[96];
    int n = 0, m = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const bool aes = ctx != nullptr &&
                     EVP_EncryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr, key, nullptr) == 1 &&
                     EVP_EncryptUpdate(ctx, out, &n, in, sizeof(in)) == 1 &&
                     EVP_EncryptFinal_ex(ctx, out + n, &m) == 1;
    EVP_CIPHER_CTX_free(ctx);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    return aes && EVP_Digest(in, sizeof(in), digest, &length, EVP_md5(), nullptr) == 1;
}

// Wakes on absolute deadlines one period apart, as a loop at that period does.
void WakeEvery(long periodMs) {
    timespec next{};
    ::clock_gettime(CLOCK_MONOTONIC, &next);
    while (true) {
        next.tv_nsec += periodMs * 1000000L;
        next.tv_sec += next.tv_nsec / 1000000000L;
        next.tv_nsec %= 1000000000L;
        ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
}

} // namespace

int main(int argc, char** argv) {
    int first = 1;
    long wakeMs = 0;
    if (argc > 2 && std::strcmp(argv[1], "--wake-ms") == 0) {
        wakeMs = std::strtol(argv[2], nullptr, 10);
        first = 3;
    }
    for (int i = first; i < argc; ++i) {
        if (::dlopen(argv[i], RTLD_NOW | RTLD_GLOBAL) == nullptr) {
            std::fprintf(stderr, "idle_floor: %s\n", ::dlerror());
            return 1;
        }
    }
    if (OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr) !=
            1 ||
        !UseCiphersOnce()) {
        std::fprintf(stderr, "idle_floor: OpenSSL failed\n");
        return 1;
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    ::sigprocmask(SIG_BLOCK, &set, nullptr); // the waking thread inherits the mask
    if (wakeMs > 0) {
        std::thread(WakeEvery, wakeMs).detach();
    }
    std::printf("ready\n");
    std::fflush(stdout);
    int signal = 0;
    ::sigwait(&set, &signal);
    return 0;
}
