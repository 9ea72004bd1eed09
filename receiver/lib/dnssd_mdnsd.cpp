/*
 * Keeps the DNS-SD half of the service record on the built-in responder. dnssd_private holds the
 * cleaned host name, the two service descriptions indexed by dnssd_kind and the responder handle.
 * Init formats both instance names and creates the responder without starting it; build_txt fills
 * one service's TXT from the public dnssd_service; register and unregister change one service's
 * port and flag and then hand both descriptions to the responder, so it always sees the pair.
 */
#include "dnssd_mdnsd.h"

#include "compat.h"
#include "dnssd.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

// Indexed by dnssd_kind, so the order must stay AirPlay at 0, RAOP at 1.
constexpr const char *SERVICE_TYPES[] = {"_airplay._tcp.local", "_raop._tcp.local"};
constexpr size_t COMPUTER_NAME_MAX = 127;
constexpr size_t LABEL_MAX = 63;

// Fails, leaving out untouched, when the full name is longer than MDNSD_NAME_MAX or mdns_name_fits
// refuses it; label "Den" with "_raop._tcp.local" gives "Den._raop._tcp.local".
bool format_instance(char (&out)[MDNSD_NAME_MAX + 1], const std::string &label, const char *type) {
    std::string instance = label + "." + type;
    if (instance.size() > MDNSD_NAME_MAX || !mdns_name_fits(instance)) return false;
    memcpy(out, instance.c_str(), instance.size() + 1);
    return true;
}

struct TxtEntry {
    const char *key;
    std::string value;
};

std::string features_text(const dnssd_service *d) {
    char text[32];
    // Upper-case hex without leading zeros: features1 0x5A7FFEE6 and features2 0 give
    // "0x5A7FFEE6,0x0".
    snprintf(text, sizeof(text), "0x%X,0x%X", d->features1, d->features2);
    return text;
}

// Modes 1, 2 and 3 all announce a password on RAOP; mode 0 and any other value do not.
const char *pw_raop(uint8_t mode) { return mode >= 1 && mode <= 3 ? "true" : "false"; }

const char *sf_raop(uint8_t mode) {
    if (mode == 1) return "0x8c";
    if (mode == 2 || mode == 3) return "0x84";
    return "0x4";
}

// Lower-case pairs joined by colons: bytes 0a 1b give "0a:1b", and an empty address gives an empty
// text.
std::string device_id(const dnssd_service *d) {
    std::string id;
    for (int i = 0; i < d->hw_addr_len; i++) {
        char pair[4];
        snprintf(pair, sizeof(pair), i ? ":%02x" : "%02x", static_cast<uint8_t>(d->hw_addr[i]));
        id += pair;
    }
    return id;
}

// A record without a public key gets an empty pk entry rather than a null pointer.
const char *pk_text(const dnssd_service *d) { return d->pk ? d->pk : ""; }

// The length is reset so each build replaces the previous one; the first entry that does not fit
// ends the build with -1, leaving the earlier entries in place.
int fill_txt(mdnsd_txt *txt, std::initializer_list<TxtEntry> entries) {
    txt->len = 0;
    for (const auto &e : entries)
        if (mdnsd_txt_add(txt, e.key, e.value.c_str()) != 0) return -1;
    return 0;
}

}  // namespace

struct dnssd_private {
    std::string host_name;
    mdnsd_service services[2] = {};  // AirPlay, RAOP: instance, type, port, TXT, registered
    mdnsd_t *mdnsd = nullptr;
};

// The name is capped at 127 bytes, then cut at its first dot: "Den PC.lan" becomes "Den-PC.local".
std::string dnssd_clean_host_name(const char *computer_name) {
    std::string host = computer_name ? std::string(computer_name).substr(0, COMPUTER_NAME_MAX) : std::string();
    host = host.substr(0, host.find('.'));
    for (char &c : host)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '-') c = '-';
    // One DNS label holds at most 63 bytes; a longer host name could not be sent.
    host = host.substr(0, LABEL_MAX);
    return (host.empty() ? std::string("Taviro") : host) + ".local";
}

dnssd_private *dnssd_private_init(std::string_view name, std::span<const uint8_t> hw_addr, int *error) {
    auto *priv = new (std::nothrow) dnssd_private();
    if (!priv) {
        *error = DNSSD_ERROR_OUTOFMEM;
        return nullptr;
    }
    // Upper-case hex without separators; with bytes 0a 1b and name "Den" the AirPlay label is
    // "Den" and the RAOP label "0A1B@Den".
    std::string hex;
    for (uint8_t b : hw_addr) {
        char digits[3];
        snprintf(digits, sizeof(digits), "%02X", b);
        hex += digits;
    }
    const std::string labels[] = {std::string(name), hex + "@" + std::string(name)};
    for (int kind : {DNSSD_AIRPLAY, DNSSD_RAOP}) {
        auto &s = priv->services[kind];
        strcpy(s.type, SERVICE_TYPES[kind]);
        // Either instance name not fitting fails the whole init with DNSSD_ERROR_HWADDRLEN.
        if (!format_instance(s.instance, labels[kind], SERVICE_TYPES[kind])) {
            delete priv;
            *error = DNSSD_ERROR_HWADDRLEN;
            return nullptr;
        }
    }
    char computer_name[COMPUTER_NAME_MAX + 1];
    // When the computer name cannot be read, null selects the fallback host name.
    priv->host_name = dnssd_clean_host_name(compat_get_hostname(computer_name, sizeof(computer_name)) ? computer_name : nullptr);
    // The responder is only created here; dnssd_private_register starts it.
    priv->mdnsd = mdnsd_init(priv->host_name.c_str());
    if (!priv->mdnsd) {
        delete priv;
        *error = DNSSD_ERROR_OUTOFMEM;
        return nullptr;
    }
    return priv;
}

void dnssd_private_destroy(dnssd_private *priv) {
    if (!priv) return;
    mdnsd_destroy(priv->mdnsd);
    delete priv;
}

int dnssd_private_build_txt(const dnssd_service *d, dnssd_kind kind) {
    mdnsd_txt *txt = &d->priv->services[kind].txt;
    // pw and sf follow the password mode; the other values are fixed, and ft and pk come from the
    // record.
    if (kind == DNSSD_RAOP)
        return fill_txt(txt, {
            {"ch", "2"}, {"cn", "0,1,2,3"}, {"da", "true"}, {"et", "0,3,5"}, {"vv", "2"},
            {"ft", features_text(d)}, {"am", "AppleTV3,2"}, {"md", "0,1,2"}, {"rhd", "5.6.0.0"},
            {"pw", pw_raop(d->pin_pw)}, {"sr", "44100"}, {"ss", "16"}, {"sv", "false"}, {"tp", "UDP"},
            {"txtvers", "1"}, {"sf", sf_raop(d->pin_pw)}, {"vs", "220.68"}, {"vn", "65537"}, {"pk", pk_text(d)},
        });
    // Here pw is "true" for any nonzero mode, unlike the RAOP record, which checks for 1 to 3.
    return fill_txt(txt, {
        {"deviceid", device_id(d)}, {"features", features_text(d)}, {"pw", d->pin_pw ? "true" : "false"},
        {"flags", "0x4"}, {"model", "AppleTV3,2"}, {"pk", pk_text(d)},
        {"pi", "2e388006-13ba-4041-9a67-25dd4a43d536"}, {"srcvers", "220.68"}, {"vv", "2"},
    });
}

const mdnsd_txt *dnssd_private_txt(const dnssd_private *priv, dnssd_kind kind) { return &priv->services[kind].txt; }

const char *dnssd_private_instance(const dnssd_private *priv, dnssd_kind kind) {
    return priv->services[kind].instance;
}

const char *dnssd_private_host_name(const dnssd_private *priv) { return priv->host_name.c_str(); }

// Both descriptions always go together, each with its registered flag, so the responder's view
// matches this state.
static void dnssd_update_mdnsd(dnssd_private *priv) {
    mdnsd_set_services(priv->mdnsd, &priv->services[DNSSD_AIRPLAY], &priv->services[DNSSD_RAOP]);
}

// The flag is set before the responder gets the pair, so the service is part of the announcement
// that follows a successful start.
int dnssd_private_register(dnssd_private *priv, dnssd_kind kind, uint16_t port) {
    priv->services[kind].port = port;
    priv->services[kind].registered = 1;
    dnssd_update_mdnsd(priv);
    if (int err = mdnsd_start(priv->mdnsd); err != 0) return err;
    mdnsd_announce(priv->mdnsd, MDNSD_TTL);
    return 0;
}

void dnssd_private_unregister(dnssd_private *priv, dnssd_kind kind) {
    auto &s = priv->services[kind];
    // The goodbye is sent while the service is still marked registered; a service that is not
    // registered sends nothing.
    if (s.registered) {
        mdnsd_goodbye(priv->mdnsd, &s);
        s.registered = 0;
        dnssd_update_mdnsd(priv);
    }
    // Checked on every call, so withdrawing a service that was never registered still stops the
    // responder when neither is registered.
    if (!priv->services[DNSSD_AIRPLAY].registered && !priv->services[DNSSD_RAOP].registered) mdnsd_stop(priv->mdnsd);
}

std::vector<mdnsd_round> dnssd_private_goodbyes(dnssd_private *priv) { return mdnsd_prepare_goodbyes(priv->mdnsd); }
