"""The test sender's SRP-6a client against RFC 5054 Appendix B, before it
checks the receiver's PIN pairing."""

import hashlib

from sender.srp import SrpClient, from_bytes, to_bytes


def h(text):
    return int("".join(text.split()), 16)


SALT = bytes.fromhex("BEB25379D1A8581EB5A727673A2441EE")
A_SECRET = h("60975527035CF2AD1989806F0407210BC81EDC04E2762A56AFD529DDDA2D4393")
B_SECRET = h("E487CB59D31AC550471E81F00F6928E01DDA08E974A004F49E61F5D105284D20")
K_MULT = h("7556AA045AEF2CDD07ABAF0F665C3E818913186F")
X = h("94B7555AABE9127CC58CCF4993DB6CF84D16C124")
U = h("CE38B9593487DA98554ED47D70A7AE5F462EF019")
V = h("""7E273DE8 696FFC4F 4E337D05 B4B375BE B0DDE156 9E8FA00A 9886D812 9BADA1F1 822223CA 1A605B53
         0E379BA4 729FDC59 F105B478 7E5186F5 C671085A 1447B52A 48CF1970 B4FB6F84 00BBF4CE BFBB1681
         52E08AB5 EA53D15C 1AFF87B2 B9DA6E04 E058AD51 CC72BFC9 033B564E 26480D78 E955A5E2 9E7AB245
         DB2BE315 E2099AFB""")
A = h("""61D5E490 F6F1B795 47B0704C 436F523D D0E560F0 C64115BB 72557EC4 4352E890 3211C046 92272D8B
         2D1A5358 A2CF1B6E 0BFCF99F 921530EC 8E393561 79EAE45E 42BA92AE ACED8251 71E1E8B9 AF6D9C03
         E1327F44 BE087EF0 6530E69F 66615261 EEF54073 CA11CF58 58F0EDFD FE15EFEA B349EF5D 76988A36
         72FAC47B 0769447B""")
B = h("""BD0C6151 2C692C0C B6D041FA 01BB152D 4916A1E7 7AF46AE1 05393011 BAF38964 DC46A067 0DD125B9
         5A981652 236F99D9 B681CBF8 7837EC99 6C6DA044 53728610 D0C6DDB5 8B318885 D7D82C7F 8DEB75CE
         7BD4FBAA 37089E6F 9C6059F3 88838E7A 00030B33 1EB76840 910440B1 B27AAEAE EB4012B7 D7665238
         A8E3FB00 4B117B58""")
PREMASTER = h("""B0DC82BA BCF30674 AE450C02 87745E79 90A3381F 63B387AA F271A10D 233861E3 59B48220 F7C4693C
                 9AE12B0A 6F67809F 0876E2D0 13800D6C 41BB59B6 D5979B5C 00A172B4 A2A5903A 0BDCAF8A 709585EB
                 2AFAFA8F 3499B200 210DCC1F 10EB3394 3CD67FC8 8A2F39A4 BE5BEC4E C0A3212D C346D7E4 74B29EDE
                 8A469FFE CA686E5A""")


def rfc_client():
    return SrpClient("alice", "password123", bits=1024, a=A_SECRET)


def test_client_matches_rfc5054_appendix_b():
    client = rfc_client()
    assert client.k == K_MULT
    assert client.x(SALT) == X
    assert client.verifier(SALT) == V
    assert client.A == A
    # B as the RFC's server computes it from v and b.
    assert (client.k * V + pow(client.g, B_SECRET, client.N)) % client.N == B
    assert client.u(B) == U
    assert client.premaster(SALT, B) == PREMASTER


def test_proofs_follow_from_the_premaster_secret():
    client = rfc_client()
    m1 = client.process(SALT, to_bytes(B))
    s = to_bytes(PREMASTER)
    assert client.K == hashlib.sha1(s + b"\0\0\0\0").digest() + hashlib.sha1(s + b"\0\0\0\1").digest()
    assert len(m1) == 20
    assert client.expected_server_proof() == hashlib.sha1(to_bytes(A) + m1 + client.K).digest()


def test_salt_is_hashed_as_sent_with_leading_zeros():
    client = SrpClient("device", "1234")
    salt = b"\0" + bytes(range(1, 16))
    assert client.x(salt) != client.x(salt[1:])
    assert from_bytes(salt) == from_bytes(salt[1:])
