// Advertises both AirPlay services through the receiver's own service record
// and responder until standard input closes, then withdraws them.
//
//   mdns_host NAME PORT HWADDR PIN_MODE [PUBLIC_KEY]
//
// HWADDR is "aa:bb:cc:dd:ee:ff". Prints "READY" once both services are
// registered; on a failure prints the engine's advice and exits with 1.
#include "dnssd.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char *argv[]) {
    if (argc < 5) {
        fprintf(stderr, "usage: mdns_host NAME PORT HWADDR PIN_MODE [PUBLIC_KEY]\n");
        return 2;
    }
    const char *name = argv[1];
    auto port = static_cast<unsigned short>(atoi(argv[2]));
    std::string hw;
    const std::string text = argv[3];
    for (size_t pos = 0; pos < text.size();) {
        size_t end = text.find(':', pos);
        hw += static_cast<char>(std::stoi(text.substr(pos, end - pos), nullptr, 16));
        if (end == std::string::npos) break;
        pos = end + 1;
    }
    int error = 0;
    dnssd_service *dnssd = dnssd_init(name, static_cast<int>(strlen(name)), hw.data(), static_cast<int>(hw.size()),
                                      static_cast<uint8_t>(atoi(argv[4])), &error);
    if (!dnssd) {
        fprintf(stderr, "dnssd_init failed: error %d\n", error);
        return 1;
    }
    if (argc > 5) dnssd_set_pk(dnssd, argv[5]);
    for (int result : {dnssd_register_raop(dnssd, port), dnssd_register_airplay(dnssd, port)}) {
        if (result != 0) {
            dnssd_error_text(&result);
            dnssd_destroy(dnssd);
            return 1;
        }
    }
    printf("READY\n");
    fflush(stdout);
    char buf[256];
    while (read(STDIN_FILENO, buf, sizeof(buf)) > 0) {
    }
    dnssd_unregister_raop(dnssd);
    dnssd_unregister_airplay(dnssd);
    dnssd_destroy(dnssd);
    return 0;
}
