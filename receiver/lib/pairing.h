#pragma once
// Pairing: the server's long-term Ed25519 identity with what all connections
// share about pairing (the clients PIN-paired in this run, failed PIN proofs
// per client address), and one pairing session per connection: pair-setup,
// the two pair-verify steps, PIN pairing over SRP-6a, the nonces and the HTTP
// Digest check of the password challenge.
#include "crypto.h"

#include <cstdint>

typedef struct pairing_s pairing_t;
typedef struct pairing_session_s pairing_session_t;

// ---- Identity ----

// The identity from the key file, or a new one stored there (*created = 1),
// or, with an empty path, a fresh one for this run (see ed25519_key_generate).
pairing_t *pairing_init_generate(const char *device_id, const char *keyfile, int *created);
void pairing_get_public_key(pairing_t *pairing, unsigned char public_key[ED25519_KEY_SIZE]);
// No effect on null. Sessions keep their own reference to the key and may
// outlive the identity.
void pairing_destroy(pairing_t *pairing);

// Whether the client's Ed25519 public key completed a PIN pairing with this
// identity in this run.
bool pairing_is_pin_paired_client(pairing_t *pairing, const unsigned char client_pk[ED25519_KEY_SIZE]);

// Failed PIN proofs per client address (4 or 16 bytes), for a fixed PIN: the
// third failure in a row locks the address out for a minute. Times are
// seconds of a monotonic clock.
bool pairing_pin_attempt_allowed(pairing_t *pairing, const unsigned char *address, int address_len, uint64_t now);
void pairing_pin_attempt_failed(pairing_t *pairing, const unsigned char *address, int address_len, uint64_t now);
void pairing_pin_attempt_succeeded(pairing_t *pairing, const unsigned char *address, int address_len);

// ---- Session ----

// Status 0 new; 1 set up (after "/pair-setup", a PIN pairing, or the start of
// a pair-verify in PIN mode); 2 verify step 1 done; 3 verified.
pairing_session_t *pairing_session_init(pairing_t *pairing);
// No effect on null.
void pairing_session_destroy(pairing_session_t *session);
int pairing_session_get_status(const pairing_session_t *session);
// Status 1. Drops the result of an earlier verify step 1, so that its step 2
// can no longer finish.
void pairing_session_set_setup_status(pairing_session_t *session);
// 0 when the status is 1 or 2, else -1.
int pairing_session_check_handshake_status(const pairing_session_t *session);
// Verify step 1: keeps both client keys, makes a new X25519 key pair and the
// shared secret; status 2. -1 when already verified, or when a client key is
// refused or the key agreement fails: then no key material is kept and the
// status is 1.
int pairing_session_handshake(pairing_session_t *session, const unsigned char ecdh_key[X25519_KEY_SIZE],
                              const unsigned char ed_key[ED25519_KEY_SIZE]);
// Own X25519 public key; -1 unless the status is 2.
int pairing_session_get_public_key(pairing_session_t *session, unsigned char ecdh_key[X25519_KEY_SIZE]);
// The server's signature over (own, client's X25519 key), encrypted with the
// first 64 bytes of the verify cipher; -1 unless the status is 2.
int pairing_session_get_signature(pairing_session_t *session, unsigned char signature[ED25519_SIGNATURE_SIZE]);
// Verify step 2: the client's encrypted signature over (client's, own X25519
// key). 0 and status 3 when valid; -2 when not; -1 unless the status is 2.
int pairing_session_finish(pairing_session_t *session, const unsigned char signature[ED25519_SIGNATURE_SIZE]);
// The shared secret of verify step 1: 1 and copied, or 0 (nothing copied)
// while there is none.
int pairing_get_ecdh_secret_key(pairing_session_t *session, unsigned char ecdh_secret[X25519_KEY_SIZE]);

// In PIN mode the client's key was found known (PIN-paired or registered)
// before the current verify step 1 ran; a new step 1 clears this.
void pairing_session_set_known_client(pairing_session_t *session);
// The connection is verified (status 3) with a key found known: what a
// stream set-up in PIN mode requires.
bool pairing_session_verified_known_client(const pairing_session_t *session);

// The first count bytes (1 to 64) of SHA-512(value, url, server's Ed25519
// public key). -1 when count is above 64, -2 for a missing argument or a
// count below 1.
int pairing_session_make_nonce(pairing_session_t *session, uint64_t value, const char *url, unsigned char *nonce,
                               int count);

// HTTP Digest (RFC 2617) check of an "Authorization" header value for the
// method and password: the "response" must equal the expected lower-case
// hexadecimal text exactly. A header lacking username, realm, nonce, uri or
// response fails.
bool pairing_digest_verify(const char *method, const char *authorization, const char *password);

// New 45-byte text (free()) with the key's 44-character Base64.
char *ed25519_pk_to_base64(const unsigned char pk[ED25519_KEY_SIZE]);

// ---- PIN pairing ----

#define PAIRING_PIN_USER_MAX 24
#define SRP_SALT_SIZE 16
#define SRP_PROOF_SIZE 20

// A PIN from 1 to 9999, or -1 when the random source fails.
int random_pin();
// Step 1: keeps the user (device ID), replaces any SRP data with a new salt,
// verifier and server secret b, and points *salt and *pk (B) into the
// session's SRP data. -1 when the user is longer than 24 characters, -2 when
// the random source fails.
int srp_new_user(pairing_session_t *session, pairing_t *pairing, const char *user, const char *pin,
                 const unsigned char **salt, int *salt_len, const unsigned char **pk, int *pk_len);
// Step 2: checks the client's proof M1 against A; on success keeps the
// session key and overwrites proof with the server's proof M2 (0). A failure
// discards the SRP data: -1 without SRP data of step 1 or with an A refused
// by the arithmetic, -2 for a wrong proof (or one that is not 20 bytes long).
int srp_validate_proof(pairing_session_t *session, pairing_t *pairing, const unsigned char *A, int A_len,
                       unsigned char *proof, int proof_len);
// Step 3, only after a successful step 2: decrypts the client's Ed25519 key
// from epk with the tag, keeps it (and remembers it as PIN-paired in the
// identity), and replaces epk and tag with the server's key, encrypted, and
// its tag; status 1. Returns 32, or -1 without a step 2 on this session, -2
// when the tag does not verify. The SRP data is discarded in every case.
int srp_confirm_pair_setup(pairing_session_t *session, pairing_t *pairing, unsigned char epk[ED25519_KEY_SIZE],
                           unsigned char auth_tag[GCM_TAG_SIZE]);
// The device ID given at PIN pairing (empty before), and, after a successful
// PIN pairing, a new text (free()) with the client's key in Base64, else null.
void get_pairing_session_client_data(pairing_session_t *session, const char **device_id, char **pk_base64);
