#pragma once
// The server's long-term Ed25519 identity, shared read-only by every
// connection's pairing.
#include "crypto.h"

typedef struct pairing_s pairing_t;

// The identity from the key file, or a new one stored there (*created = 1),
// or, with an empty path, a fresh one for this run (see ed25519_key_generate).
pairing_t *pairing_init_generate(const char *device_id, const char *keyfile, int *created);
void pairing_get_public_key(pairing_t *pairing, unsigned char public_key[ED25519_KEY_SIZE]);
// No effect on null.
void pairing_destroy(pairing_t *pairing);
