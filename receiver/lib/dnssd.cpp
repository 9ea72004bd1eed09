/*
 * Builds and owns the advertised service record. dnssd_init checks the name and hardware address,
 * cuts the name before ".local", copies both onto the heap and creates the responder state through
 * dnssd_private_init. Each registration rebuilds that service's TXT record from the record's
 * current features, password mode and public key before the responder gets it, so the setters take
 * effect at the next registration. Goodbyes can be captured ahead into a separate object that no
 * longer needs the record.
 */
#include "dnssd.h"

#include "compat.h"
#include "dnssd_mdnsd.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The low 32 bits of the features word a new record starts with; the high word starts at zero from
// calloc, and dnssd_set_airplay_features changes single bits afterwards.
constexpr uint32_t DEFAULT_FEATURES_LOW = 0x5A7FFEE6;
constexpr size_t HW_ADDR_MAX = 6;

// The TXT record is built first, so a service whose entries do not fit returns -1 without the
// responder ever seeing it.
int register_service(dnssd_service *d, dnssd_kind kind, unsigned short port) {
    if (dnssd_private_build_txt(d, kind) != 0) return -1;
    return dnssd_private_register(d->priv, kind, port);
}

// Points into the responder state's TXT buffer for that kind, so it shows the last build and stays
// valid only as long as the record.
const char *txt_of(dnssd_service *d, dnssd_kind kind, int *length) {
    const mdnsd_txt *txt = dnssd_private_txt(d->priv, kind);
    *length = static_cast<int>(txt->len);
    return reinterpret_cast<const char *>(txt->data);
}

}  // namespace

dnssd_service *dnssd_init(const char *name, int name_len, const char *hw_addr, int hw_addr_len, uint8_t pin_pw,
                          int *error) {
    // A null error pointer is redirected to a local, so every later store through it needs no
    // test.
    int ignored;
    if (!error) error = &ignored;
    *error = DNSSD_ERROR_NOERROR;
    // strnlen reads at most one byte past the stated length, the terminator.
    if (!name || name_len < 0 || strnlen(name, static_cast<size_t>(name_len) + 1) != static_cast<size_t>(name_len) ||
        std::string_view(name) == ".local") {
        *error = DNSSD_ERROR_BADNAME;
        return nullptr;
    }
    // A length of 0 is accepted with a null pointer; lengths 1 to 6 need one.
    if (hw_addr_len < 0 || static_cast<size_t>(hw_addr_len) > HW_ADDR_MAX || (hw_addr_len > 0 && !hw_addr)) {
        *error = DNSSD_ERROR_HWADDRLEN;
        return nullptr;
    }
    // The cut is at the first ".local" anywhere: "Den.local" and "Den.localx" both become "Den",
    // and a name without it stays whole because find gives npos.
    std::string_view shown(name, static_cast<size_t>(name_len));
    shown = shown.substr(0, shown.find(".local"));

    // calloc zeroes every field, so features2, pk and priv start null or zero and dnssd_destroy
    // can run on a partly built record.
    auto *d = static_cast<dnssd_service *>(calloc(1, sizeof(dnssd_service)));
    if (!d) {
        *error = DNSSD_ERROR_OUTOFMEM;
        return nullptr;
    }
    d->features1 = DEFAULT_FEATURES_LOW;
    d->pin_pw = pin_pw;
    d->name = strndup(shown.data(), shown.size());
    d->name_len = static_cast<int>(shown.size());
    // One byte more than the address, so that even a zero-length address gets a buffer and the
    // null test below means only that memory ran short.
    d->hw_addr = static_cast<char *>(malloc(static_cast<size_t>(hw_addr_len) + 1));
    if (!d->name || !d->hw_addr) {
        *error = DNSSD_ERROR_OUTOFMEM;
        dnssd_destroy(d);
        return nullptr;
    }
    // The copy is not NUL-terminated; hw_addr_len carries its length.
    if (hw_addr_len) memcpy(d->hw_addr, hw_addr, static_cast<size_t>(hw_addr_len));
    d->hw_addr_len = hw_addr_len;
    // The instance names are formatted from the caller's bytes; on failure *error is set by
    // dnssd_private_init.
    d->priv = dnssd_private_init(shown, std::span(reinterpret_cast<const uint8_t *>(hw_addr), d->hw_addr_len), error);
    if (!d->priv) {
        dnssd_destroy(d);
        return nullptr;
    }
    return d;
}

void dnssd_destroy(dnssd_service *d) {
    if (!d) return;
    dnssd_private_destroy(d->priv);
    free(d->name);
    free(d->hw_addr);
    free(d);
}

const char *dnssd_get_name(dnssd_service *d, int *length) {
    *length = d->name_len;
    return d->name;
}

const char *dnssd_get_hw_addr(dnssd_service *d, int *length) {
    *length = d->hw_addr_len;
    return d->hw_addr;
}

uint64_t dnssd_get_airplay_features(dnssd_service *d) {
    // features2 is the high half: features1 0x5A7FFEE6 with features2 1 gives 0x000000015A7FFEE6.
    return static_cast<uint64_t>(d->features2) << 32 | d->features1;
}

void dnssd_set_airplay_features(dnssd_service *d, int bit, int value) {
    if (bit < 0 || bit > 63 || (value != 0 && value != 1)) return;
    // Bit 35, for example, selects features2 with mask 1 << 3.
    uint32_t &word = bit < 32 ? d->features1 : d->features2;
    uint32_t mask = 1u << (bit % 32);
    word = value ? word | mask : word & ~mask;
}

// Only the pointer is kept; the advertised value changes at the next registration.
void dnssd_set_pk(dnssd_service *d, const char *pk_hex) { d->pk = pk_hex; }

int dnssd_register_raop(dnssd_service *d, unsigned short port) { return register_service(d, DNSSD_RAOP, port); }

int dnssd_register_airplay(dnssd_service *d, unsigned short port) { return register_service(d, DNSSD_AIRPLAY, port); }

void dnssd_unregister_raop(dnssd_service *d) { dnssd_private_unregister(d->priv, DNSSD_RAOP); }

void dnssd_unregister_airplay(dnssd_service *d) { dnssd_private_unregister(d->priv, DNSSD_AIRPLAY); }

struct dnssd_goodbyes {
    std::vector<mdnsd_round> rounds;
};

// The rounds are copied out of the responder now, so sending them later touches neither the record
// nor the responder; nothing here frees the object.
const dnssd_goodbyes *dnssd_prepare_goodbyes(dnssd_service *d) {
    return new dnssd_goodbyes{dnssd_private_goodbyes(d->priv)};
}

void dnssd_send_goodbyes(const dnssd_goodbyes *goodbyes) { mdnsd_send_goodbyes(goodbyes->rounds); }

const char *dnssd_get_raop_txt(dnssd_service *d, int *length) { return txt_of(d, DNSSD_RAOP, length); }

const char *dnssd_get_airplay_txt(dnssd_service *d, int *length) { return txt_of(d, DNSSD_AIRPLAY, length); }

// -1 means no socket error number; any other value is a negated one, so -13 prints error 13 with
// its text.
void dnssd_error_text(const int *error) {
    printf("*** dnssd_implementation: internal, mdnsd\n");
    printf("setup or start of self-contained mDNSResponder (lib/mdnsd) failed; check UDP port 5353 and multicast access");
    if (*error != -1) printf("Socket error %d: %s\n", -*error, compat_socket_strerror(-*error));
    fflush(stdout);
}
