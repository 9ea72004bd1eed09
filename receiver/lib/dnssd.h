#pragma once
// The service record: what the receiver advertises (server name, hardware
// address, password mode, AirPlay features word, public key) and the two
// DNS-SD services "_raop._tcp.local" and "_airplay._tcp.local" built from it.
#include <cstdint>

#define DNSSD_ERROR_NOERROR 0
#define DNSSD_ERROR_HWADDRLEN 1  // the address or an instance name does not fit
#define DNSSD_ERROR_OUTOFMEM 2   // memory ran short or the responder could not be created
#define DNSSD_ERROR_BADNAME 6    // the name is not name_len characters long, or is ".local"

struct dnssd_private;

struct dnssd_service {
    char *name;  // cut before the first ".local"
    int name_len;
    char *hw_addr;
    int hw_addr_len;
    const char *pk;  // 64 hexadecimal characters of the Ed25519 public key; not owned
    uint32_t features1;  // bits 0-31 of the AirPlay features word
    uint32_t features2;  // bits 32-63
    uint8_t pin_pw;      // 0 none, 1 PIN pairing, 2 password given, 3 password shown per connection
    dnssd_private *priv;
};

// Returns the record or null; *error (when given) is set to 0 first and to a
// DNSSD_ERROR_* code on failure.
dnssd_service *dnssd_init(const char *name, int name_len, const char *hw_addr, int hw_addr_len, uint8_t pin_pw,
                          int *error);
void dnssd_destroy(dnssd_service *dnssd);

const char *dnssd_get_name(dnssd_service *dnssd, int *length);
const char *dnssd_get_hw_addr(dnssd_service *dnssd, int *length);
uint64_t dnssd_get_airplay_features(dnssd_service *dnssd);
// Sets (value 1) or clears (value 0) one bit 0-63; anything else changes nothing.
void dnssd_set_airplay_features(dnssd_service *dnssd, int bit, int value);
// The text stays owned by the caller and must outlive the record.
void dnssd_set_pk(dnssd_service *dnssd, const char *pk_hex);

// Build the service's TXT record, advertise it on the port and start the
// responder. 0, -1 when a TXT entry does not fit, or the responder's start
// error (a negative socket error number or -1).
int dnssd_register_raop(dnssd_service *dnssd, unsigned short port);
int dnssd_register_airplay(dnssd_service *dnssd, unsigned short port);
// Withdraw the service with a goodbye; the responder stops with the last one.
void dnssd_unregister_raop(dnssd_service *dnssd);
void dnssd_unregister_airplay(dnssd_service *dnssd);

// The goodbyes of the services registered now, made ahead for a process that
// must end at once: dnssd_send_goodbyes sends them without the record, its
// responder or any lock and waits for nothing, whatever other threads are
// doing with the record meanwhile (withdrawing or destroying it included).
// They stay valid until the process ends.
struct dnssd_goodbyes;
const dnssd_goodbyes *dnssd_prepare_goodbyes(dnssd_service *dnssd);
void dnssd_send_goodbyes(const dnssd_goodbyes *goodbyes);

const char *dnssd_get_raop_txt(dnssd_service *dnssd, int *length);
const char *dnssd_get_airplay_txt(dnssd_service *dnssd, int *length);

// Prints the advice for a failed registration on standard output.
void dnssd_error_text(const int *error);
