#pragma once
// SRP-6a arithmetic (RFC 5054, SHA-1) for PIN pairing: the server's side of
// the exchange, with the client's user name (device ID) and the PIN as password.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum srp_ng_type { SRP_NG_1024, SRP_NG_2048 };

using srp_bytes = std::vector<unsigned char>;

typedef struct srp_verifier_s srp_verifier_t;

// Seeds the crypto library's random pool with the given bytes (once per process
// the first SRP operation seeds it from the system's random source).
void srp_random_seed(const unsigned char *bytes, int count);

// v = g^x mod N with x = H(salt, H(user ":" password)).
srp_bytes srp_create_salted_verification_key(srp_ng_type ng, std::string_view user, std::string_view password,
                                             const srp_bytes &salt);
// B = (k*v + g^b) mod N, with k = H(N, PAD(g)).
srp_bytes srp_create_server_ephemeral_key(srp_ng_type ng, const srp_bytes &v, const srp_bytes &b);

// The server's verifier for one exchange; null unless 0 < A < N (A mod N = 0
// would force the shared secret to a known value; a larger A is no group
// element and would not fit PAD(A)).
srp_verifier_t *srp_verifier_new(srp_ng_type ng, std::string_view user, const srp_bytes &salt, const srp_bytes &v,
                                 const srp_bytes &A, const srp_bytes &b);
// Checks the client's proof M (20 bytes); returns the server's proof
// H(A, M, K), or an empty vector when the client's proof is wrong.
srp_bytes srp_verifier_verify_session(srp_verifier_t *ver, const unsigned char *user_M, size_t user_M_len);
bool srp_verifier_is_authenticated(const srp_verifier_t *ver);
// K = H(S, 00000000) followed by H(S, 00000001): 40 bytes.
const unsigned char *srp_verifier_get_session_key(const srp_verifier_t *ver, int *key_length);
int srp_verifier_get_session_key_length(const srp_verifier_t *ver);
const char *srp_verifier_get_username(const srp_verifier_t *ver);
void srp_verifier_delete(srp_verifier_t *ver);
