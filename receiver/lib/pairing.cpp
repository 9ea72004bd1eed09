#include "pairing.h"

struct pairing_s {
    ed25519_key_t *ed;
};

pairing_t *pairing_init_generate(const char *device_id, const char *keyfile, int *created) {
    return new pairing_s{ed25519_key_generate(device_id, keyfile, created)};
}

void pairing_get_public_key(pairing_t *pairing, unsigned char public_key[ED25519_KEY_SIZE]) {
    ed25519_key_get_raw(public_key, pairing->ed);
}

void pairing_destroy(pairing_t *pairing) {
    if (!pairing) return;
    ed25519_key_destroy(pairing->ed);
    delete pairing;
}
