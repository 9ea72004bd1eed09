"""The client's side of SRP-6a as RFC 5054 specifies it (SHA-1, k and u over
values padded to the length of N), for PIN pairing: user = the device ID,
password = the PIN."""

import hashlib
import secrets

# RFC 5054 Appendix A.
GROUPS = {
    1024: (int(
        "EEAF0AB9ADB38DD69C33F80AFA8FC5E86072618775FF3C0B9EA2314C9C256576D674DF7496EA81D3383B4813D692C6E0"
        "E0D5D8E250B98BE48E495C1D6089DAD15DC7D7B46154D6B6CE8EF4AD69B15D4982559B297BCF1885C529F566660E57EC"
        "68EDBC3C05726CC02FD4CBF4976EAA9AFD5138FE8376435B9FC61D2FC0EB06E3", 16), 2),
    2048: (int(
        "AC6BDB41324A9A9BF166DE5E1389582FAF72B6651987EE07FC3192943DB56050A37329CBB4A099ED8193E0757767A13D"
        "D52312AB4B03310DCD7F48A9DA04FD50E8083969EDB767B0CF6095179A163AB3661A05FBD5FAAAE82918A9962F0B93B8"
        "55F97993EC975EEAA80D740ADBF4FF747359D041D5C33EA71D281E446B14773BCA97B43A23FB801676BD207A436C6481"
        "F1D2B9078717461A5B9D32E688F87748544523B524B0D57D5EA77A2775D2ECFA032CFBDBF52FB3786160279004E57AE6"
        "AF874E7303CE53299CCC041C7BC308D82A5698F3A8D0C38271AE35F8E9DBFBB694B5C803D89F7AE435DE236D525F5475"
        "9B65E372FCD68EF20FA7111F9E4AFF73", 16), 2),
}


def sha1(*parts):
    h = hashlib.sha1()
    for part in parts:
        h.update(part)
    return h.digest()


def to_bytes(n):
    """Big-endian without leading zero bytes."""
    return n.to_bytes(max(1, (n.bit_length() + 7) // 8), "big")


def from_bytes(b):
    return int.from_bytes(b, "big")


class SrpClient:
    def __init__(self, user, password, bits=2048, a=None):
        self.N, self.g = GROUPS[bits]
        self.n_len = (self.N.bit_length() + 7) // 8
        self.user = user.encode() if isinstance(user, str) else user
        self.password = password.encode() if isinstance(password, str) else password
        self.a = a if a is not None else from_bytes(secrets.token_bytes(32))
        self.A = pow(self.g, self.a, self.N)

    def pad(self, n):
        return n.to_bytes(self.n_len, "big")

    @property
    def k(self):
        return from_bytes(sha1(to_bytes(self.N), self.pad(self.g)))

    def x(self, salt):
        """H(s, H(I ":" P)) over the salt's bytes as received."""
        return from_bytes(sha1(salt, sha1(self.user + b":" + self.password)))

    def verifier(self, salt):
        return pow(self.g, self.x(salt), self.N)

    def u(self, B):
        return from_bytes(sha1(self.pad(self.A), self.pad(B)))

    def premaster(self, salt, B):
        """S = (B - k * g^x) ^ (a + u * x) mod N."""
        if B % self.N == 0:
            raise ValueError("server's B is zero modulo N")
        x = self.x(salt)
        base = (B - self.k * pow(self.g, x, self.N)) % self.N
        return pow(base, self.a + self.u(B) * x, self.N)

    def process(self, salt, B_bytes):
        """Takes the salt and B of step 1; returns M1 and keeps K for later."""
        B = from_bytes(B_bytes)
        S = to_bytes(self.premaster(salt, B))
        self.K = sha1(S, b"\0\0\0\0") + sha1(S, b"\0\0\0\1")
        hN, hg = sha1(to_bytes(self.N)), sha1(to_bytes(self.g))
        xor = bytes(p ^ q for p, q in zip(hN, hg))
        self.M1 = sha1(xor, sha1(self.user), salt, to_bytes(self.A), B_bytes, self.K)
        return self.M1

    def expected_server_proof(self):
        return sha1(to_bytes(self.A), self.M1, self.K)

    @property
    def A_bytes(self):
        return to_bytes(self.A)
