// Preloaded into quenvord by a test: a resolver that takes its time for one name, as a DNS server
// that does not answer would. QUENVOR_SLOW_LOOKUP names the host, QUENVOR_SLOW_LOOKUP_MS the wait.
#include <dlfcn.h>
#include <netdb.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                           addrinfo** result)
{
    using Lookup = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
    static const auto real = reinterpret_cast<Lookup>(dlsym(RTLD_NEXT, "getaddrinfo"));
    const char* slow = std::getenv("QUENVOR_SLOW_LOOKUP");
    if (node && slow && std::strcmp(node, slow) == 0) {
        const char* wait = std::getenv("QUENVOR_SLOW_LOOKUP_MS");
        const long ms = wait ? std::atol(wait) : 8000;
        timespec left{ms / 1000, (ms % 1000) * 1000000};
        while (nanosleep(&left, &left) == -1 && errno == EINTR) {
        }
    }
    return real(node, service, hints, result);
}
