#pragma once
// The service record's DNS-SD state on the built-in responder: instance
// names, host name, both services' TXT records, ports and registered flags.
#include "mdnsd.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

enum dnssd_kind { DNSSD_AIRPLAY = 0, DNSSD_RAOP = 1 };

struct dnssd_private;
struct dnssd_service;

// Formats both instance names, reads and cleans the host name and creates the
// responder. Null with *error set to a DNSSD_ERROR_* code on failure.
dnssd_private *dnssd_private_init(std::string_view name, std::span<const uint8_t> hw_addr, int *error);
void dnssd_private_destroy(dnssd_private *priv);

// Builds the service's TXT record anew from the record's current features,
// password mode and public key; -1 when an entry does not fit.
int dnssd_private_build_txt(const dnssd_service *dnssd, dnssd_kind kind);
const mdnsd_txt *dnssd_private_txt(const dnssd_private *priv, dnssd_kind kind);
const char *dnssd_private_instance(const dnssd_private *priv, dnssd_kind kind);
const char *dnssd_private_host_name(const dnssd_private *priv);

// Stores the port, marks the service registered, hands both descriptions to
// the responder, starts it and announces both services. 0 or the start error.
int dnssd_private_register(dnssd_private *priv, dnssd_kind kind, uint16_t port);
// Goodbye for a registered service; stops the responder once neither is registered.
void dnssd_private_unregister(dnssd_private *priv, dnssd_kind kind);
// The registered services' goodbyes, as the responder would send them now.
std::vector<mdnsd_round> dnssd_private_goodbyes(dnssd_private *priv);

// The computer name as an mDNS host name: cut at its first ".", every
// character other than a letter, digit or "-" made "-", then ".local";
// "Taviro.local" for a missing or empty name.
std::string dnssd_clean_host_name(const char *computer_name);
