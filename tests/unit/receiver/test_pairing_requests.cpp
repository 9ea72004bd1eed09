// The pairing requests apart from the HTTP layer: the one-use random PIN,
// the fixed PIN's lock-out, PIN mode's key check in pair-verify, and the
// answers to malformed requests.
#include "pairing_test_client.h"  // first: it asks for OpenSSL's SRP helpers
#include "pairing_requests.h"
#include "plist_body.h"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace pairing_test;

namespace {

// Marks the body as a binary property list; the case that omits this Content-Type expects a 470.
constexpr const char *PLIST_HEADERS = "CSeq: 3\nContent-Type: application/x-apple-binary-plist\n";

// Property lists of "/pair-setup-pin" requests and answers.
bytes to_plist(const std::map<std::string, std::string> &strings, const std::map<std::string, bytes> &data) {
    // String entries come from the first map and data entries from the second; plist_body_take
    // turns the dictionary into request bytes.
    plist_t dict = plist_new_dict();
    for (const auto &[k, v] : strings) plist_dict_set_item(dict, k.c_str(), plist_new_string(v.c_str()));
    for (const auto &[k, v] : data) {
        plist_dict_set_item(dict, k.c_str(), plist_new_data(reinterpret_cast<const char *>(v.data()), v.size()));
    }
    return plist_body_take(dict);
}

// Gives empty bytes when the body does not parse, lacks the key or holds another type there.
bytes plist_data(const pairing_answer &answer, const char *key) {
    plist_t root = nullptr;
    plist_from_bin(reinterpret_cast<const char *>(answer.body.data()), static_cast<uint32_t>(answer.body.size()), &root);
    bytes out;
    plist_t node = root ? plist_dict_get_item(root, key) : nullptr;
    if (node && plist_get_node_type(node) == PLIST_DATA) {
        uint64_t len = 0;
        const char *data = plist_get_data_ptr(node, &len);
        out.assign(data, data + len);
    }
    plist_free(root);
    return out;
}

class PairingRequests : public ::testing::Test {
protected:
    void SetUp() override {
        logger = logger_init();
        logger_set_level(logger, LOGGER_DEBUG);
        // Every message is kept so tests can search for expected lines with logged() or prove a
        // PIN never appears.
        logger_set_callback(
            logger, [](void *cls, int, const char *msg) { static_cast<PairingRequests *>(cls)->log.push_back(msg); },
            this);
        int created = 0;
        identity = pairing_init_generate("01:02:03:04:05:06", "", &created);
        ctx = connection({192, 168, 7, 2});
    }
    void TearDown() override {
        for (auto *s : sessions) pairing_session_destroy(s);
        pairing_destroy(identity);
        logger_destroy(logger);
    }

    // The context of a new connection from the address.
    pairing_context connection(std::vector<unsigned char> address) {
        // Each address lives in its own heap buffer, so remote keeps pointing at it when addresses
        // grows.
        addresses.push_back(std::make_unique<std::vector<unsigned char>>(std::move(address)));
        // Sessions are per connection, while the identity, pin and the callbacks' state are shared
        // by all contexts.
        sessions.push_back(pairing_session_init(identity));
        pairing_context c{};
        c.logger = logger;
        c.pairing = identity;
        c.session = sessions.back();
        // All contexts point at the fixture's pin, so a test can set a fixed PIN there and watch
        // the pairing code change it.
        c.pin = &pin;
        c.use_pin = true;
        c.cls = this;
        // display_pin records the shown text; check_register records each asked key and answers
        // with registered.
        c.display_pin = [](void *cls, char *text) { static_cast<PairingRequests *>(cls)->shown.push_back(text); };
        c.check_register = [](void *cls, const char *pk) {
            auto *self = static_cast<PairingRequests *>(cls);
            self->asked.push_back(pk);
            return self->registered;
        };
        c.remote = addresses.back()->data();
        c.remote_len = static_cast<int>(addresses.back()->size());
        return c;
    }

    bytes server_pk() const {
        bytes pk(32);
        pairing_get_public_key(identity, pk.data());
        return pk;
    }

    bool logged(const std::string &part) const {
        for (const auto &line : log) {
            if (line.find(part) != std::string::npos) return true;
        }
        return false;
    }

    pairing_answer pin_step1(const pairing_context &c, const char *user = "AA:BB:CC:DD:EE:FF") {
        return pairing_request_setup_pin(c, PLIST_HEADERS, to_plist({{"method", "pin"}, {"user", user}}, {}));
    }

    // Steps 2 and 3 after a successful step 1; returns the answer of the last step run.
    pairing_answer pin_steps_2_3(const pairing_context &c, const pairing_answer &first, const std::string &pin_text,
                                 const verify_client &device, const char *user = "AA:BB:CC:DD:EE:FF") {
        // The SRP proof comes from the PIN text with the salt and key from step 1; step 2 sends it
        // with the client value A.
        srp_client client(user, pin_text);
        bytes proof = client.proof(plist_data(first, "salt"), plist_data(first, "pk"));
        pairing_answer second = pairing_request_setup_pin(c, PLIST_HEADERS, to_plist({}, {{"pk", client.A()}, {"proof", proof}}));
        // A refused step 2 is returned at once, before step 3.
        if (second.status != 200) return second;
        EXPECT_EQ(plist_data(second, "proof"), client.expected_server_proof());
        bytes epk, tag;
        // Step 3 sends the device's Ed25519 key sealed by the SRP client; the answer must open to
        // the receiver's own public key.
        client.seal_key(device.ed.raw_public(), epk, tag);
        pairing_answer third = pairing_request_setup_pin(c, PLIST_HEADERS, to_plist({}, {{"epk", epk}, {"authTag", tag}}));
        bytes server_key;
        EXPECT_TRUE(client.open_key(plist_data(third, "epk"), plist_data(third, "authTag"), server_key));
        EXPECT_EQ(server_key, server_pk());
        return third;
    }

    // Pair-verify over the requests; returns the answers of both steps.
    std::pair<pairing_answer, pairing_answer> verify(const pairing_context &c, verify_client &client) {
        pairing_answer first = pairing_request_verify(c, client.step1());
        // A first answer other than 96 bytes means the handshake did not start; a 68-byte zero
        // step 2 is still sent so the test sees how it is treated, e.g. with a disconnect.
        if (first.body.size() != 96) return {first, pairing_request_verify(c, bytes(68, 0))};
        client.take_answer(first.body, server_pk());
        return {first, pairing_request_verify(c, client.step2())};
    }

    logger_t *logger = nullptr;
    pairing_t *identity = nullptr;
    std::vector<pairing_session_t *> sessions;
    std::vector<std::unique_ptr<std::vector<unsigned char>>> addresses;
    pairing_context ctx{};
    // 0 means no fixed PIN; the pairing code writes the random PIN here and clears it after one
    // use.
    uint16_t pin = 0;
    bool registered = false;
    std::vector<std::string> log, shown, asked;
};

}  // namespace

// The random PIN is shown as four digits and logged; the first step 1 using it sets pin back to 0,
// so a repeat gets 470 with an empty body until a new "/pair-pin-start", after which the full
// exchange succeeds and the session status becomes 1.
TEST_F(PairingRequests, RandomPinServesOneAttempt) {
    pairing_request_pin_start(ctx);
    ASSERT_EQ(shown.size(), 1u);
    ASSERT_EQ(shown[0].size(), 4u);
    EXPECT_EQ(std::stoi(shown[0]), pin);
    EXPECT_TRUE(logged("*** CLIENT MUST NOW ENTER PIN = \"" + shown[0] + "\" AS AIRPLAY PASSWORD"));

    pairing_answer first = pin_step1(ctx);
    ASSERT_EQ(first.status, 200);
    EXPECT_EQ(first.content_type, std::string("application/x-apple-binary-plist"));
    EXPECT_EQ(plist_data(first, "salt").size(), 16u);
    EXPECT_EQ(pin, 0);

    // Without a new "/pair-pin-start" there is no PIN to pair with; in
    // particular not "0000".
    pairing_answer again = pin_step1(ctx);
    EXPECT_EQ(again.status, 470);
    EXPECT_EQ(again.reason, std::string("Client Authentication Failure"));
    EXPECT_TRUE(again.body.empty());

    pairing_request_pin_start(ctx);
    ASSERT_EQ(shown.size(), 2u);
    verify_client device;
    pairing_answer last = pin_steps_2_3(ctx, pin_step1(ctx), shown[1], device);
    EXPECT_EQ(last.status, 200);
    EXPECT_EQ(pairing_session_get_status(ctx.session), 1);
}

TEST_F(PairingRequests, FixedPinStaysOutOfTheLogAndLocksOutAfterThreeWrongProofs) {
    // 10042 is "0042" in stored form; display_pin gets the four digits, the log never does, and
    // use does not clear the value.
    pin = 10042;
    pairing_request_pin_start(ctx);
    ASSERT_EQ(shown, std::vector<std::string>{"0042"});
    EXPECT_EQ(pin, 10042);
    for (const auto &line : log) EXPECT_EQ(line.find("0042"), std::string::npos) << line;

    verify_client device;
    // Each wrong PIN fails with 470 at step 2; after three from one address even step 1 is refused
    // there.
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(pin_steps_2_3(ctx, pin_step1(ctx), "1234", device).status, 470);
        EXPECT_EQ(pin, 10042);
    }
    // Now even the right PIN is refused at once from this address...
    pairing_answer locked = pin_step1(ctx);
    EXPECT_EQ(locked.status, 470);
    EXPECT_TRUE(locked.body.empty());
    // ... but not from another one.
    pairing_context other = connection({192, 168, 7, 3});
    EXPECT_EQ(pin_steps_2_3(other, pin_step1(other), "0042", device).status, 200);
    for (const auto &line : log) EXPECT_EQ(line.find("0042"), std::string::npos) << line;
}

// In PIN mode a key passes pair-verify only when PIN-paired or approved by check_register; a
// refused key gets a 200 with an empty body, then a disconnect, and the register is asked with the
// key in base64.
TEST_F(PairingRequests, PinModeVerifiesOnlyPinPairedOrRegisteredKeys) {
    // A plain "/pair-setup" does not replace the key check.
    EXPECT_EQ(pairing_request_setup(ctx, bytes(32, 7)).body, server_pk());
    verify_client stranger;
    auto [first, second] = verify(ctx, stranger);
    EXPECT_EQ(first.status, 200);
    EXPECT_TRUE(first.body.empty());
    EXPECT_TRUE(second.disconnect);
    EXPECT_FALSE(pairing_session_verified_known_client(ctx.session));
    char *pk = ed25519_pk_to_base64(stranger.ed.raw_public().data());
    EXPECT_EQ(asked, std::vector<std::string>{pk});
    free(pk);

    // The register's word lets a client through.
    registered = true;
    pairing_context next = connection({192, 168, 7, 2});
    auto [ok1, ok2] = verify(next, stranger);
    EXPECT_EQ(ok1.body.size(), 96u);
    EXPECT_FALSE(ok2.disconnect);
    EXPECT_TRUE(pairing_session_verified_known_client(next.session));

    // Without a register slot only PIN-paired keys pass.
    registered = false;
    // With check_register null there is no one to ask, so an unknown key gets an empty first
    // answer.
    pairing_context bare = connection({192, 168, 7, 2});
    bare.check_register = nullptr;
    EXPECT_TRUE(pairing_request_verify(bare, stranger.step1()).body.empty());
}

// After PIN pairing the device passes pair-verify with a 96-byte octet-stream answer, and
// check_register is never called.
TEST_F(PairingRequests, PinPairedClientPassesPairVerifyWithoutTheRegister) {
    verify_client device;
    pairing_request_pin_start(ctx);
    ASSERT_EQ(pin_steps_2_3(ctx, pin_step1(ctx), shown[0], device).status, 200);
    auto [first, second] = verify(ctx, device);
    EXPECT_EQ(first.body.size(), 96u);
    EXPECT_EQ(first.content_type, std::string("application/octet-stream"));
    EXPECT_FALSE(second.disconnect);
    EXPECT_TRUE(pairing_session_verified_known_client(ctx.session));
    EXPECT_TRUE(asked.empty());

    // The key stays known on the device's next connection; another key does not.
    pairing_context later = connection({192, 168, 7, 2});
    auto [again, done] = verify(later, device);
    EXPECT_EQ(again.body.size(), 96u);
    EXPECT_TRUE(pairing_session_verified_known_client(later.session));
    verify_client other;
    EXPECT_TRUE(pairing_request_verify(connection({192, 168, 7, 2}), other.step1()).body.empty());
}

// With PIN mode off, 32 bytes after the first four of the first verify step are zeroed; the server
// must answer 470 with no body, log the failure and disconnect on the next step.
TEST_F(PairingRequests, FailedKeyAgreementAnswersAnErrorWithoutKeyMaterial) {
    ctx.use_pin = false;
    pairing_request_setup(ctx, bytes(32, 0));
    verify_client client;
    bytes request = client.step1();
    std::fill(request.begin() + 4, request.begin() + 36, 0);
    pairing_answer answer = pairing_request_verify(ctx, request);
    EXPECT_EQ(answer.status, 470);
    EXPECT_TRUE(answer.body.empty());
    EXPECT_TRUE(logged("Error initializing pair-verify handshake"));
    EXPECT_TRUE(pairing_request_verify(ctx, bytes(68, 0)).disconnect);
}

// log is cleared per case so an expected line must come from that case; every case leaves the body
// empty and the session at status 0, though some, such as a 31-byte pair-setup or a wrong method,
// still answer 200.
TEST_F(PairingRequests, MalformedRequestsGetTheirAnswers) {
    ctx.use_pin = false;
    struct Case {
        const char *name;
        pairing_answer (*run)(const pairing_context &);
        int status;
        const char *log_line;
    } cases[] = {
        {"pair-setup of 31 bytes", [](const pairing_context &c) { return pairing_request_setup(c, bytes(31, 1)); }, 200,
         "Invalid pair-setup data"},
        {"pair-verify without pair-setup",
         [](const pairing_context &c) { return pairing_request_verify(c, bytes(68, 1)); }, 200, nullptr},
        {"pair-setup-pin without body",
         [](const pairing_context &c) { return pairing_request_setup_pin(c, PLIST_HEADERS, {}); }, 470,
         "did not receive expected plist from client, request_datalen = 0"},
        {"pair-setup-pin without plist type",
         [](const pairing_context &c) {
             return pairing_request_setup_pin(c, "CSeq: 3\n", to_plist({{"method", "pin"}, {"user", "u"}}, {}));
         },
         470, "did not receive expected plist from client"},
        {"pair-setup-pin that is no plist",
         [](const pairing_context &c) { return pairing_request_setup_pin(c, PLIST_HEADERS, bytes(40, 'x')); }, 470,
         nullptr},
        {"pair-setup-pin with the wrong method",
         [](const pairing_context &c) {
             return pairing_request_setup_pin(c, PLIST_HEADERS, to_plist({{"method", "pi"}, {"user", "u"}}, {}));
         },
         200, "error, required method is \"pin\", client requested \"pi\""},
        {"pair-setup-pin with unknown keys",
         [](const pairing_context &c) {
             return pairing_request_setup_pin(c, PLIST_HEADERS, to_plist({{"method", "pin"}}, {{"proof", bytes(20)}}));
         },
         470, nullptr},
        {"pair-setup-pin step 3 with a short key",
         [](const pairing_context &c) {
             return pairing_request_setup_pin(c, PLIST_HEADERS, to_plist({}, {{"epk", bytes(31)}, {"authTag", bytes(16)}}));
         },
         470, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        pairing_answer answer = c.run(ctx);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_TRUE(answer.body.empty());
        EXPECT_EQ(pairing_session_get_status(ctx.session), 0);
        if (c.log_line) {
            EXPECT_TRUE(logged(c.log_line));
        }
    }
}

// Each round starts a fresh PIN so step 1 succeeds; step 2 with either value of A, 257 bytes of
// 0xff or a single zero byte, must be refused with 470 and the failure logged.
TEST_F(PairingRequests, ClientSrpKeyOutsideTheGroupFailsStep2) {
    for (const bytes &A : {bytes(257, 0xff), bytes(1, 0)}) {
        pairing_request_pin_start(ctx);
        ASSERT_EQ(pin_step1(ctx).status, 200);
        pairing_answer answer =
            pairing_request_setup_pin(ctx, PLIST_HEADERS, to_plist({}, {{"pk", A}, {"proof", bytes(20, 1)}}));
        EXPECT_EQ(answer.status, 470);
        EXPECT_TRUE(logged("Client Authentication Failure (client proof not validated)"));
    }
}
