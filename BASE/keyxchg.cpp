/*
 * Runs one side of the BitTorrent protocol-encryption handshake: a Diffie-Hellman exchange, then
 * hashed proofs of the shared secret and the torrent, then a choice between RC4 and plain text. A
 * caller starts an attempt with KeyExchange_StartInitiator or KeyExchange_StartReceiver. It then
 * calls KeyExchange_Step with everything buffered so far, or KeyExchange_StepStream, which drives
 * buffers and a transport. Each call runs at most one step of the role's fixed sequence, reports
 * how many input bytes it used and leaves the bytes to send for KeyExchange_GetOutput. Failure is
 * sticky until the next start; once done, the two RC4 states are handed to the connection's
 * buffers.
 */
#include "BASE/keyxchg.h"

#include <cstring>

#include "BASE/bigint.h"
#include "BASE/bufferio.h"
#include "platform/random.h"
#include "runtime/rc4.h"
#include "runtime/sha1.h"
#include "runtime/vela-core.h"

// Stored in each exchange's ClassHandle; every public call checks the handle against it with
// CHECK_HANDLE.
static const char KeyExchangeTag[] = "keyxchg.cpp";

// The protocol's published Diffie-Hellman group.
static const char PrimeText[] =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A0879"
    "8E3404DDEF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A63A3621"
    "0000000000090563";
static const char GeneratorText[] = "2";

// BLOCK_BYTES is 8 + 4 + 2 = 14: VC, the crypto bitfield and a pad length. CRYPTO_PLAINTEXT and
// CRYPTO_RC4 are bits of that bitfield, so a provide of 3 offers both.
enum {
    ROLE_NONE = 0,
    ROLE_INITIATOR = 1,
    ROLE_RECEIVER = 2,
    SECRET_BYTES = 20,
    HASH_BYTES = 20,
    VC_BYTES = 8,
    DISCARD_BYTES = 1024,
    CRYPTO_PLAINTEXT = 1,
    CRYPTO_RC4 = 2,
    // VC, crypto provide or select, pad length
    BLOCK_BYTES = VC_BYTES + 4 + 2,
    // The largest step output: req1, req2^req3, the block, IA length, IA.
    OUTPUT_CAPACITY = 2 * HASH_BYTES + BLOCK_BYTES + 2 + KEYEXCHANGE_IA_MAX,
    MESSAGE_SIZE = 320,
};
// sendPublicKey writes the key plus up to KEYEXCHANGE_PAD_MAX pad bytes into the same buffer, so
// the capacity must hold that too, not only the crypto-provide step.
static_assert(OUTPUT_CAPACITY >= KEYEXCHANGE_KEY_BYTES + KEYEXCHANGE_PAD_MAX, "output too small");

// State of one handshake attempt. begin resets all of it except the group, the digest object, the
// receiver flows, the torrents and the hook, so one object serves several attempts.
struct KeyExchange {
    const char* ClassHandle;
    int role;
    // Counts completed steps; initiatorStep and receiverStep map it to the role's next action, and
    // KEYEXCHANGE_DONE or more means finished.
    int step;
    // Sticky: once fail sets it, every later Step returns 0 until a new Start call runs begin.
    int failed;
    int lastScanLength; // buffered length at the last search, -1 for none
    // A KEYEXCHANGE_FLOW_* value: the initiator's request until readCryptoSelect replaces it with
    // the receiver's choice; on the receiver it stays 0 until a torrent matches.
    int flow;
    int receiverFlows; // what the receiver may select
    BigInt *prime, *generator, *secret, *publicKey, *peerKey, *shared;
    uint8_t sharedBytes[KEYEXCHANGE_KEY_BYTES]; // S as the digests take it
    uint8_t pad[KEYEXCHANGE_PAD_MAX];
    // Between 0 and KEYEXCHANGE_PAD_MAX; only this many bytes of pad are filled and sent.
    int padLength;
    uint8_t infoHash[HASH_BYTES];
    int torrentIndex; // -1 until the receiver matched one
    KeyExchangeTorrents torrents;
    uint8_t expectedVC[VC_BYTES]; // the receiver's VC as the initiator will see it
    uint32_t provided;            // the crypto methods the initiator offered
    // The initiator enciphers with keyA and deciphers with keyB, the receiver the other way round;
    // begin recreates both objects.
    Rc4* input;
    Rc4* output;
    // The initiator's initial payload, sent inside the enciphered block; copied in at start.
    uint8_t payload[KEYEXCHANGE_IA_MAX];
    int payloadLength;
    // Holds the current step's bytes only: KeyExchange_Step empties it before each step.
    uint8_t outgoing[OUTPUT_CAPACITY];
    int outgoingLength;
    Sha1* digest;
    KeyExchangeMessageHook hook;
    void* hookContext;
};
CLASS_HANDLE_FIRST(KeyExchange);

// ---- Helpers ------------------------------------------------------------------------

template <typename... Values>
static void message(KeyExchange* exchange, const char* format, const Values&... values) {
    // Without a hook nothing is formatted at all.
    if (!exchange->hook) return;
    char text[MESSAGE_SIZE];
    String_Format(text, sizeof(text), format, values...);
    exchange->hook(exchange->hookContext, text);
}

// Clears a secret in a way the compiler keeps, also just before it goes out
// of scope.
static void wipe(void* bytes, size_t length) {
    // Writes through a volatile pointer so the stores are not removed as dead.
    volatile uint8_t* cursor = (volatile uint8_t*)bytes;
    while (length--)
        *cursor++ = 0;
}

// Lets callers write return fail(exchange): it marks the attempt failed and yields the 0 that Step
// passes up.
static int fail(KeyExchange* exchange) {
    exchange->failed = 1;
    return 0;
}

static void advance(KeyExchange* exchange) {
    exchange->step++;
}

static uint32_t readBigEndian32(const uint8_t* bytes) {
    return ((uint32_t)bytes[0] << 24) | ((uint32_t)bytes[1] << 16) | ((uint32_t)bytes[2] << 8) |
           bytes[3];
}

static int readBigEndian16(const uint8_t* bytes) {
    return (bytes[0] << 8) | bytes[1];
}

static void writeBigEndian32(uint8_t* bytes, uint32_t value) {
    for (int i = 0; i < 4; i++)
        bytes[i] = (uint8_t)(value >> (24 - 8 * i));
}

static void writeBigEndian16(uint8_t* bytes, int value) {
    bytes[0] = (uint8_t)(value >> 8);
    bytes[1] = (uint8_t)value;
}

// SHA-1 of a four-letter label followed by up to two byte runs.
static void labelledDigest(KeyExchange* exchange, const char* label, const uint8_t* first,
                           int firstLength, const uint8_t* second, int secondLength,
                           uint8_t out[HASH_BYTES]) {
    // One Sha1 object serves every digest, so it is reset first. The label is always four bytes,
    // such as "req1" or "keyA".
    Sha1_Reset(exchange->digest);
    Sha1_Update(exchange->digest, label, 4);
    Sha1_Update(exchange->digest, first, firstLength);
    if (second) Sha1_Update(exchange->digest, second, secondLength);
    Sha1_Final(exchange->digest);
    Sha1_GetDigest(exchange->digest, out, HASH_BYTES);
}

// SHA1(label, S) with S at its fixed, zero-padded width, as req1 and req3 need.
static void sharedDigest(KeyExchange* exchange, const char* label, uint8_t out[HASH_BYTES]) {
    labelledDigest(exchange, label, exchange->sharedBytes, KEYEXCHANGE_KEY_BYTES, nullptr, 0, out);
}

// SHA1("req2", SKEY) xor SHA1("req3", S) for one info hash.
static void torrentProof(KeyExchange* exchange, const uint8_t infoHash[HASH_BYTES],
                         const uint8_t req3[HASH_BYTES], uint8_t out[HASH_BYTES]) {
    // Here the info hash is SKEY; xoring req3 in gives the 20 bytes the initiator sends and the
    // receiver compares.
    labelledDigest(exchange, "req2", infoHash, HASH_BYTES, nullptr, 0, out);
    for (int i = 0; i < HASH_BYTES; i++)
        out[i] ^= req3[i];
}

// A stream key: SHA1(label, S, SKEY), with the first 1024 keystream bytes
// thrown away.
static void setStreamKey(KeyExchange* exchange, Rc4* cipher, const char* label) {
    // discard starts zeroed; enciphering it only advances the keystream past its first 1024 bytes,
    // and the result is never read.
    uint8_t key[HASH_BYTES], discard[DISCARD_BYTES] = {};
    labelledDigest(exchange, label, exchange->sharedBytes, KEYEXCHANGE_KEY_BYTES,
                   exchange->infoHash, HASH_BYTES, key);
    Rc4_SetKey(cipher, key, HASH_BYTES);
    Rc4_Crypt(cipher, discard, sizeof(discard));
    // Only the RC4 state keeps the key after this.
    wipe(key, sizeof(key));
}

// The initiator keys its output with keyA and its input with keyB; the
// receiver the other way round.
static void setStreamKeys(KeyExchange* exchange) {
    int initiator = exchange->role == ROLE_INITIATOR;
    setStreamKey(exchange, exchange->output, initiator ? "keyA" : "keyB");
    setStreamKey(exchange, exchange->input, initiator ? "keyB" : "keyA");
}

static int appendOutput(KeyExchange* exchange, const void* bytes, int length) {
    // The capacity covers the largest step, so a step writing more ends the program rather than
    // truncating.
    if (exchange->outgoingLength + length > OUTPUT_CAPACITY)
        FATAL("Key exchange output overflow (%d)\n", exchange->outgoingLength + length);
    memcpy(exchange->outgoing + exchange->outgoingLength, bytes, (size_t)length);
    exchange->outgoingLength += length;
    return 1;
}

// Appends bytes enciphered with the output state.
static int appendEnciphered(KeyExchange* exchange, const void* bytes, int length) {
    // start is taken before appending: the copy lands there and is then enciphered in place.
    // Successive calls continue one keystream, so the block and then the payload come out as one
    // run.
    uint8_t* start = exchange->outgoing + exchange->outgoingLength;
    appendOutput(exchange, bytes, length);
    Rc4_Crypt(exchange->output, start, length);
    return 1;
}

// Where `pattern` starts within the first `limit` offsets of the buffer;
// -1 when it is not (yet) there.
static int findPattern(const uint8_t* data, int length, const uint8_t* pattern, int patternLength,
                       int limit) {
    // Stops at the first match, and offsets whose pattern would run past the buffered bytes are
    // not tried yet. Example: with length 30 and a pattern of 20 bytes, only offsets 0 to 10 are
    // tried.
    for (int i = 0; i < limit && i + patternLength <= length; i++)
        if (memcmp(data + i, pattern, (size_t)patternLength) == 0) return i;
    return -1;
}

static void freeValues(KeyExchange* exchange) {
    BigInt** values[] = {&exchange->prime,     &exchange->generator, &exchange->secret,
                         &exchange->publicKey, &exchange->peerKey,   &exchange->shared};
    for (BigInt** value : values)
        if (*value) BigInt_Destroy(value);
}

// ---- Create and delete ----------------------------------------------------------

int KeyExchange_Create(KeyExchange** exchange) {
    CHECK_POINTER(exchange);
    KeyExchange* created = MEMORY_NEW(KeyExchange);
    created->ClassHandle = KeyExchangeTag;
    BigInt** values[] = {&created->prime,     &created->generator, &created->secret,
                         &created->publicKey, &created->peerKey,   &created->shared};
    for (BigInt** value : values)
        BigInt_Create(value);
    // The group is parsed once here and kept for every attempt; begin only replaces the
    // per-attempt values.
    if (!BigInt_FromHex(created->prime, PrimeText) ||
        !BigInt_FromHex(created->generator, GeneratorText))
        FATAL("Key exchange group does not parse\n");
    Rc4_Create(&created->input);
    Rc4_Create(&created->output);
    Sha1_Create(&created->digest);
    created->torrentIndex = -1;
    created->lastScanLength = -1;
    // By default a receiver accepts either method; KeyExchange_SetReceiverFlows narrows this.
    created->receiverFlows = KEYEXCHANGE_FLOW_PLAINTEXT | KEYEXCHANGE_FLOW_PE;
    *exchange = created;
    return 1;
}

void KeyExchange_Delete(KeyExchange** exchange) {
    CHECK_POINTER(exchange);
    CHECK_HANDLE(*exchange, KeyExchangeTag);
    KeyExchange* doomed = *exchange;
    freeValues(doomed);
    Rc4_Delete(&doomed->input);
    Rc4_Delete(&doomed->output);
    Sha1_Delete(&doomed->digest);
    // S and the pads are secrets: leave nothing behind.
    memset((void*)doomed, 0, sizeof(KeyExchange));
    *exchange = (KeyExchange*)MEMORY_FREE(doomed, sizeof(KeyExchange));
}

// ---- Configure ----------------------------------------------------------------------

int KeyExchange_SetMessageHook(KeyExchange* exchange, KeyExchangeMessageHook hook, void* context) {
    CHECK_HANDLE(exchange, KeyExchangeTag);
    exchange->hook = hook;
    exchange->hookContext = context;
    return 1;
}

int KeyExchange_SetReceiverFlows(KeyExchange* exchange, int flows) {
    CHECK_HANDLE(exchange, KeyExchangeTag);
    const int known = KEYEXCHANGE_FLOW_PLAINTEXT | KEYEXCHANGE_FLOW_PE;
    // Refused without change for 0 or for any bit outside plaintext and PE, so a receiver always
    // has at least one method it may select.
    if (flows == 0 || (flows & ~known) != 0) return 0;
    exchange->receiverFlows = flows;
    return 1;
}

// Everything from the last attempt goes; a new secret X (160 bits), Y = G^X
// mod P, and the pad we will send.
static int begin(KeyExchange* exchange, int role) {
    // Role none and failed set come first: if random bytes are unavailable the attempt stays
    // failed, and Step then returns 0 instead of stopping on the not-started check.
    exchange->role = ROLE_NONE;
    exchange->step = 0;
    exchange->failed = 1; // until the new values are in
    exchange->lastScanLength = -1;
    exchange->flow = 0;
    exchange->torrentIndex = -1;
    exchange->provided = 0;
    exchange->outgoingLength = 0;
    exchange->payloadLength = 0;
    memset(exchange->sharedBytes, 0, sizeof(exchange->sharedBytes));
    memset(exchange->infoHash, 0, sizeof(exchange->infoHash));
    memset(exchange->expectedVC, 0, sizeof(exchange->expectedVC));
    // Fresh RC4 objects, so no keystream position carries over from an earlier attempt.
    Rc4_Delete(&exchange->input);
    Rc4_Delete(&exchange->output);
    Rc4_Create(&exchange->input);
    Rc4_Create(&exchange->output);
    BigInt_Zero(exchange->peerKey);
    BigInt_Zero(exchange->shared);

    uint8_t secret[SECRET_BYTES], padLength[2];
    int ok = Platform_RandomBytes(secret, sizeof(secret)) &&
             Platform_RandomBytes(padLength, sizeof(padLength));
    // Two random bytes masked with KEYEXCHANGE_PAD_MAX, so the pad length never exceeds its array.
    exchange->padLength = readBigEndian16(padLength) & KEYEXCHANGE_PAD_MAX;
    ok = ok && Platform_RandomBytes(exchange->pad, (size_t)exchange->padLength);
    if (!ok) {
        Debug_Print("Key exchange: no secure random bytes\n");
        wipe(secret, sizeof(secret));
        return 0;
    }
    // X comes from the 20 random bytes and Y = G^X mod P. X is wiped from the stack whether or not
    // this succeeds.
    ok = BigInt_FromBytes(exchange->secret, secret, sizeof(secret)) &&
         BigInt_ModExp(exchange->publicKey, exchange->generator, exchange->secret, exchange->prime);
    wipe(secret, sizeof(secret));
    if (!ok) FATAL("Key generation failed\n");
    int size = BigInt_NumBytes(exchange->publicKey);
    // Y must fit the fixed width that sendPublicKey writes.
    if (size > KEYEXCHANGE_KEY_BYTES) FATAL("Key generated too large (%d)\n", size);
    exchange->role = role;
    // The role is set and the failure cleared only after every value is in place.
    exchange->failed = 0;
    return 1;
}

int KeyExchange_StartInitiator(KeyExchange* exchange, int flow, const uint8_t infoHash[20],
                               const uint8_t* payload, int payloadLength) {
    CHECK_HANDLE(exchange, KeyExchangeTag);
    CHECK_POINTER(infoHash);
    // An out-of-range length is fatal. The payload is copied, so the caller's buffer need not
    // outlive this call; the flow itself is only checked when sendCryptoProvide runs.
    if (payloadLength < 0 || payloadLength > KEYEXCHANGE_IA_MAX)
        FATAL("Initial payload length %d out of range\n", payloadLength);
    if (payloadLength > 0) CHECK_POINTER(payload);
    if (!begin(exchange, ROLE_INITIATOR)) return 0;
    exchange->flow = flow;
    memcpy(exchange->infoHash, infoHash, HASH_BYTES);
    if (payloadLength > 0) memcpy(exchange->payload, payload, (size_t)payloadLength);
    exchange->payloadLength = payloadLength;
    return 1;
}

int KeyExchange_StartReceiver(KeyExchange* exchange, const KeyExchangeTorrents* torrents) {
    CHECK_HANDLE(exchange, KeyExchangeTag);
    CHECK_POINTER(torrents);
    CHECK_POINTER(torrents->GetInfoHash);
    if (!begin(exchange, ROLE_RECEIVER)) return 0;
    // Copied by value; the callback and its context must stay usable until the torrent has been
    // matched.
    exchange->torrents = *torrents;
    return 1;
}

// ---- Steps of both roles ------------------------------------------------------------

// Y as 96 big-endian bytes, then the pad.
static int sendPublicKey(KeyExchange* exchange) {
    // Y is right-aligned in zeroed bytes: a key with 95 significant bytes goes to offsets 1 to 95
    // behind one leading zero.
    uint8_t key[KEYEXCHANGE_KEY_BYTES] = {};
    int size = BigInt_NumBytes(exchange->publicKey);
    BigInt_ToBytes(exchange->publicKey, key + KEYEXCHANGE_KEY_BYTES - size, size);
    appendOutput(exchange, key, KEYEXCHANGE_KEY_BYTES);
    appendOutput(exchange, exchange->pad, exchange->padLength);
    // Sending steps use no input, so a sending step and the next reading step take separate Step
    // calls.
    advance(exchange);
    message(exchange, "Key Exchange Sent (%d PadA)", exchange->padLength);
    return 1;
}

// The peer's Y, then S = Y^X mod P.
static int readPublicKey(KeyExchange* exchange, const uint8_t* received, int length,
                         int* consumed) {
    // Waits, consuming nothing, until the whole key has arrived.
    if (length < KEYEXCHANGE_KEY_BYTES) return 1;
    if (!BigInt_FromBytes(exchange->peerKey, received, KEYEXCHANGE_KEY_BYTES)) {
        message(exchange, "Key Exchange decode failed - connection closed");
        return fail(exchange);
    }
    if (!BigInt_ModExp(exchange->shared, exchange->peerKey, exchange->secret, exchange->prime))
        FATAL("Shared key computation failed\n");
    int size = BigInt_NumBytes(exchange->shared);
    memset(exchange->sharedBytes, 0, sizeof(exchange->sharedBytes));
    BigInt_ToBytes(exchange->shared, exchange->sharedBytes + KEYEXCHANGE_KEY_BYTES - size, size);
    *consumed = KEYEXCHANGE_KEY_BYTES;
    advance(exchange);
    // The difference is how much pad has arrived so far, not necessarily its full length.
    message(exchange, "Key Exchange Read (%d PadB)", length - KEYEXCHANGE_KEY_BYTES);
    return 1;
}

// Searches run again only when new bytes arrived.
static int sameAsLastScan(KeyExchange* exchange, int length) {
    // Step gets the whole buffer each time; an unchanged length means no new bytes, and the search
    // would give the same answer.
    if (length == exchange->lastScanLength) return 1;
    exchange->lastScanLength = length;
    return 0;
}

// Finds `pattern` within `limit` offsets; *found is -1 while waiting. Fails
// once every allowed offset could be checked without a match.
static int searchPattern(KeyExchange* exchange, const uint8_t* received, int length,
                         const uint8_t* pattern, int patternLength, int limit, const char* name,
                         int* found) {
    *found = findPattern(received, length, pattern, patternLength, limit);
    if (*found >= 0) {
        // Reset so that the next search, of either kind, runs on its first call.
        exchange->lastScanLength = -1;
        return 1;
    }
    // Example: with a limit of 10 and an 8-byte pattern, 18 buffered bytes without a match end the
    // attempt; fewer bytes keep it waiting.
    if (length >= limit + patternLength) {
        message(exchange, "Key Exchange %s not found in %d bytes", name, length);
        return fail(exchange);
    }
    return 1;
}

// ---- Initiator ----------------------------------------------------------------------

// req1, req2^req3, then under keyA: VC, crypto provide, PadC length 0, IA
// length and IA.
static int sendCryptoProvide(KeyExchange* exchange) {
    // An unknown flow fails here, at the third step, not at start.
    if (exchange->flow == KEYEXCHANGE_FLOW_PLAINTEXT)
        exchange->provided = CRYPTO_PLAINTEXT;
    else if (exchange->flow == KEYEXCHANGE_FLOW_PE)
        exchange->provided = CRYPTO_RC4;
    else if (exchange->flow == KEYEXCHANGE_FLOW_BOTH)
        exchange->provided = CRYPTO_PLAINTEXT | CRYPTO_RC4;
    else {
        message(exchange, "Unsupported encryption mode (%d)", exchange->flow);
        return fail(exchange);
    }
    uint8_t req1[HASH_BYTES], req3[HASH_BYTES], proof[HASH_BYTES];
    sharedDigest(exchange, "req1", req1);
    sharedDigest(exchange, "req3", req3);
    torrentProof(exchange, exchange->infoHash, req3, proof);
    appendOutput(exchange, req1, HASH_BYTES);
    appendOutput(exchange, proof, HASH_BYTES);

    // The keys need S and the info hash, which are only now both known; req1 and the proof before
    // this go out unenciphered.
    setStreamKeys(exchange);
    // 16 bytes: a VC of 8 zeros, the provide bitfield, a PadC length of 0 and the IA length.
    uint8_t block[BLOCK_BYTES + 2] = {};
    writeBigEndian32(block + VC_BYTES, exchange->provided);
    writeBigEndian16(block + BLOCK_BYTES - 2, 0); // PadC
    writeBigEndian16(block + BLOCK_BYTES, exchange->payloadLength);
    appendEnciphered(exchange, block, sizeof(block));
    appendEnciphered(exchange, exchange->payload, exchange->payloadLength);

    // The receiver's VC is 8 zeros under keyB: what to look for.
    memset(exchange->expectedVC, 0, VC_BYTES);
    // Enciphering 8 zeros with the input state yields the pattern and also moves that state past
    // the VC, so readCryptoSelect deciphers from offset 8.
    Rc4_Crypt(exchange->input, exchange->expectedVC, VC_BYTES);
    advance(exchange);
    message(exchange, "Key Exchange Send Hash");
    return 1;
}

// Skips PadB up to the receiver's VC.
static int findVC(KeyExchange* exchange, const uint8_t* received, int length, int* consumed) {
    // At least 8 bytes must be buffered before a search.
    if (sameAsLastScan(exchange, length) || length < VC_BYTES) return 1;
    int found = -1;
    if (!searchPattern(exchange, received, length, exchange->expectedVC, VC_BYTES,
                       KEYEXCHANGE_VC_LIMIT, "VC", &found))
        return 0;
    if (found < 0) return 1;
    *consumed = found;
    advance(exchange);
    message(exchange, "Key Exchange VC (%d)", found);
    return 1;
}

static void reportVC(const uint8_t* vc) {
    Debug_Print("VC is not zero'd out %.2X%.2X%.2X%.2X%.2X%.2X%.2X%.2X\n", vc[0], vc[1], vc[2],
                vc[3], vc[4], vc[5], vc[6], vc[7]);
}

// The pad lengths of both sides are bounded; above it the peer is not
// speaking this protocol.
static int checkPadLength(KeyExchange* exchange, int padLength) {
    // KEYEXCHANGE_PAD_LIMIT bounds any pad length read from the peer.
    if (padLength <= KEYEXCHANGE_PAD_LIMIT) return 1;
    message(exchange, "Key Exchanged failed on PadD skip (%d)", padLength);
    return fail(exchange);
}

static int unsupportedCrypto(KeyExchange* exchange, uint32_t crypto) {
    message(exchange, "Key Exchanged failed on unsupported crypto (%.8X)", crypto);
    return fail(exchange);
}

// VC, crypto select and PadD under keyB. The receiver must select one
// method, and one we provided.
static int readCryptoSelect(KeyExchange* exchange, uint8_t* received, int length, int* consumed) {
    // Waits for the VC, the select field and the PadD length.
    if (length < BLOCK_BYTES) return 1;
    // The VC is compared while still enciphered, against expectedVC.
    if (memcmp(received, exchange->expectedVC, VC_BYTES) != 0) {
        reportVC(received);
        return fail(exchange);
    }
    // Decipher on a copy of the state until everything is there.
    Rc4 trial = *exchange->input;
    uint8_t fields[BLOCK_BYTES - VC_BYTES];
    memcpy(fields, received + VC_BYTES, sizeof(fields));
    Rc4_Crypt(&trial, fields, sizeof(fields));
    uint32_t select = readBigEndian32(fields);
    int padLength = readBigEndian16(fields + 4);
    // The pad length and the method are checked before waiting for PadD, so a bad answer fails as
    // soon as its 14 bytes are in.
    if (!checkPadLength(exchange, padLength)) return 0;
    int single = select == CRYPTO_PLAINTEXT || select == CRYPTO_RC4;
    // Exactly one bit, and one that was offered: with provided 2 (RC4 only), a select of 1 or 3
    // fails.
    if (!single || !(select & exchange->provided)) return unsupportedCrypto(exchange, select);
    int used = BLOCK_BYTES + padLength;
    if (length < used) return 1;

    // PadD is deciphered in place only to advance the state.
    Rc4_Crypt(&trial, received + BLOCK_BYTES, padLength);
    // Under RC4, whatever followed PadD in the buffer is already ciphertext of this stream and is
    // deciphered in place here; under plain text it is left as received.
    if (select == CRYPTO_RC4) Rc4_Crypt(&trial, received + used, length - used);
    *exchange->input = trial;
    exchange->flow = select == CRYPTO_RC4 ? KEYEXCHANGE_FLOW_PE : KEYEXCHANGE_FLOW_PLAINTEXT;
    *consumed = used;
    advance(exchange);
    message(exchange, "Key Exchange Crypto Select");
    return 1;
}

// ---- Receiver -----------------------------------------------------------------------

// Skips PadA and req1.
static int findReq1(KeyExchange* exchange, const uint8_t* received, int length, int* consumed) {
    // req1 is recomputed on every call, but the search runs only when new bytes have arrived.
    if (sameAsLastScan(exchange, length)) return 1;
    uint8_t req1[HASH_BYTES];
    sharedDigest(exchange, "req1", req1);
    int found = -1;
    if (!searchPattern(exchange, received, length, req1, HASH_BYTES, KEYEXCHANGE_REQ1_LIMIT, "Req1",
                       &found))
        return 0;
    if (found < 0) return 1;
    *consumed = found + HASH_BYTES;
    advance(exchange);
    message(exchange, "Key Exchange Req1");
    return 1;
}

// req2^req3 names the torrent: the first one that gives the same proof.
static int matchTorrent(KeyExchange* exchange, const uint8_t* received, int length, int* consumed) {
    if (length < HASH_BYTES) return 1;
    uint8_t infoHash[HASH_BYTES], req3[HASH_BYTES], proof[HASH_BYTES];
    sharedDigest(exchange, "req3", req3);
    const KeyExchangeTorrents* torrents = &exchange->torrents;
    // Asks for info hashes by index until the callback returns 0 or KEYEXCHANGE_TORRENT_MAX is
    // reached; the first matching proof wins.
    for (int index = 0; index < KEYEXCHANGE_TORRENT_MAX &&
                        torrents->GetInfoHash(torrents->context, index, infoHash);
         index++) {
        torrentProof(exchange, infoHash, req3, proof);
        if (memcmp(proof, received, HASH_BYTES) != 0) continue;
        exchange->torrentIndex = index;
        memcpy(exchange->infoHash, infoHash, HASH_BYTES);
        // PE is provisional: readCryptoProvide replaces it with the selected method. The keys are
        // set here because they depend on the matched info hash.
        exchange->flow = KEYEXCHANGE_FLOW_PE;
        setStreamKeys(exchange);
        *consumed = HASH_BYTES;
        advance(exchange);
        message(exchange, "Key Exchange Req2 ^ Req3");
        return 1;
    }
    message(exchange, "Unable to find content match - connection closed");
    return fail(exchange);
}

// Plain text whenever it is provided and allowed, else RC4 when allowed; 0
// when nothing provided may be selected.
static uint32_t selectCrypto(KeyExchange* exchange, uint32_t provide) {
    // Plain text wins when both are possible. A provide of 3 with both flows allowed gives 1; with
    // only PE allowed it gives 2.
    if ((provide & CRYPTO_PLAINTEXT) && (exchange->receiverFlows & KEYEXCHANGE_FLOW_PLAINTEXT))
        return CRYPTO_PLAINTEXT;
    if ((provide & CRYPTO_RC4) && (exchange->receiverFlows & KEYEXCHANGE_FLOW_PE))
        return CRYPTO_RC4;
    return 0;
}

// VC, crypto provide, PadC, IA length and IA under keyA; answers with VC,
// crypto select and PadD length 0 under keyB. The IA stays buffered,
// deciphered: it is the peer's handshake.
static int readCryptoProvide(KeyExchange* exchange, uint8_t* received, int length, int* consumed) {
    if (length < BLOCK_BYTES) return 1;
    // As in readCryptoSelect, deciphering works on a copy until the whole header and IA are
    // buffered.
    Rc4 trial = *exchange->input;
    // Room for the 14-byte block, a PadC of up to KEYEXCHANGE_PAD_LIMIT bytes and the IA length.
    uint8_t fields[BLOCK_BYTES + (int)KEYEXCHANGE_PAD_LIMIT + 2];
    memcpy(fields, received, BLOCK_BYTES);
    Rc4_Crypt(&trial, fields, BLOCK_BYTES);
    static const uint8_t zeros[VC_BYTES] = {};
    // The VC is checked after deciphering, because the receiver's input state starts at the VC.
    if (memcmp(fields, zeros, VC_BYTES) != 0) {
        reportVC(received);
        return fail(exchange);
    }
    uint32_t provide = readBigEndian32(fields + VC_BYTES);
    int padLength = readBigEndian16(fields + VC_BYTES + 4);
    if (!checkPadLength(exchange, padLength)) return 0;
    uint32_t select = selectCrypto(exchange, provide);
    if (!select) return unsupportedCrypto(exchange, provide);
    // 14 bytes, then PadC, then the 2-byte IA length. Example: PadC 0 and an IA of 68 give
    // headerLength 16 and used 84.
    int headerLength = BLOCK_BYTES + padLength + 2;
    if (length < headerLength) return 1;
    memcpy(fields + BLOCK_BYTES, received + BLOCK_BYTES, (size_t)(padLength + 2));
    Rc4_Crypt(&trial, fields + BLOCK_BYTES, padLength + 2);
    int payloadLength = readBigEndian16(fields + headerLength - 2);
    int used = headerLength + payloadLength;
    if (length < used) return 1;

    // The IA is deciphered in place in the buffer.
    Rc4_Crypt(&trial, received + headerLength, payloadLength);
    if (select == CRYPTO_RC4) Rc4_Crypt(&trial, received + used, length - used);
    *exchange->input = trial;
    exchange->flow = select == CRYPTO_RC4 ? KEYEXCHANGE_FLOW_PE : KEYEXCHANGE_FLOW_PLAINTEXT;

    // A VC of zeros, the select field and a PadD length of 0, enciphered with the output state; no
    // PadD bytes follow.
    uint8_t answer[BLOCK_BYTES] = {};
    writeBigEndian32(answer + VC_BYTES, select);
    appendEnciphered(exchange, answer, sizeof(answer));
    *consumed = headerLength;
    advance(exchange);
    message(exchange, "Key Exchange Checked Hash");
    return 1;
}

// ---- Operate --------------------------------------------------------------------------

static int initiatorStep(KeyExchange* exchange, uint8_t* received, int length, int* consumed) {
    // Initiator order: send Y and PadA, read the peer's Y, send req1 and the enciphered block,
    // find the VC, then read crypto select.
    switch (exchange->step) {
    case 0:
        return sendPublicKey(exchange);
    case 1:
        return readPublicKey(exchange, received, length, consumed);
    case 2:
        return sendCryptoProvide(exchange);
    case 3:
        return findVC(exchange, received, length, consumed);
    default:
        return readCryptoSelect(exchange, received, length, consumed);
    }
}

static int receiverStep(KeyExchange* exchange, uint8_t* received, int length, int* consumed) {
    // Receiver order: read the peer's Y, send Y and PadB, find req1, match the torrent, then read
    // crypto provide and answer it.
    switch (exchange->step) {
    case 0:
        return readPublicKey(exchange, received, length, consumed);
    case 1:
        return sendPublicKey(exchange);
    case 2:
        return findReq1(exchange, received, length, consumed);
    case 3:
        return matchTorrent(exchange, received, length, consumed);
    default:
        return readCryptoProvide(exchange, received, length, consumed);
    }
}

int KeyExchange_Step(KeyExchange* exchange, uint8_t* received, int length, int* consumed) {
    CHECK_HANDLE(exchange, KeyExchangeTag);
    CHECK_POINTER(consumed);
    if (length < 0) FATAL("Negative received length (%d)\n", length);
    if (length > 0) CHECK_POINTER(received);
    // Role none with the failure clear is fatal; role none after a failed begin returns 0 below.
    if (exchange->role == ROLE_NONE && !exchange->failed) FATAL("Key exchange not started\n");
    *consumed = 0;
    // Output is per step: the previous step's bytes must be taken through KeyExchange_GetOutput
    // before the next call.
    exchange->outgoingLength = 0;
    if (exchange->failed) return 0;
    // On a finished exchange the call does nothing and returns 1.
    if (exchange->step >= KEYEXCHANGE_DONE) return 1;
    if (exchange->role == ROLE_INITIATOR)
        return initiatorStep(exchange, received, length, consumed);
    return receiverStep(exchange, received, length, consumed);
}

int KeyExchange_GetOutput(KeyExchange* exchange, const uint8_t** bytes, int* length) {
    CHECK_HANDLE(exchange, KeyExchangeTag);
    CHECK_POINTER(bytes);
    CHECK_POINTER(length);
    *bytes = exchange->outgoing;
    *length = exchange->outgoingLength;
    return 1;
}

int KeyExchange_StepStream(KeyExchange* exchange, BufferIO* input, BufferIO* output,
                           const BufferTransport* transport) {
    CHECK_HANDLE(exchange, KeyExchangeTag);
    if (exchange->failed) return 0;
    if (exchange->step >= KEYEXCHANGE_DONE) return 1;
    // Until the exchange is done, every byte is ciphered here or not at all.
    BufferIO_SetEncrypt(input, 0);
    BufferIO_SetEncrypt(output, 0);
    // Anything left from earlier calls is sent before reading.
    if (!BufferIO_Flush(output, transport)) return fail(exchange);
    if (!BufferIO_Fill(input, transport)) {
        message(exchange, "Key Exchange failed - connection closed");
        return fail(exchange);
    }
    uint8_t* received = nullptr;
    int length = 0, consumed = 0;
    BufferIO_GetData(input, &received);
    BufferIO_GetLength(input, &length);
    // Runs one step per call; the caller keeps calling until the exchange is done or has failed.
    if (!KeyExchange_Step(exchange, received, length, &consumed)) return 0;
    if (consumed > 0 && !BufferIO_Consume(input, consumed)) {
        message(exchange, "Handshake failed on pickup");
        return fail(exchange);
    }
    if (exchange->outgoingLength > 0 &&
        !BufferIO_AppendAndFlush(output, transport, exchange->outgoing, exchange->outgoingLength))
        return fail(exchange);
    // If the last step just ran, the buffers take the stream states at once, so every later byte
    // goes through them.
    if (exchange->step >= KEYEXCHANGE_DONE) KeyExchange_ApplyCiphers(exchange, input, output);
    return 1;
}

int KeyExchange_ApplyCiphers(KeyExchange* exchange, BufferIO* input, BufferIO* output) {
    CHECK_HANDLE(exchange, KeyExchangeTag);
    Rc4 *inputState = nullptr, *outputState = nullptr;
    int encrypted = 0;
    // Fails unless the exchange is done.
    if (!KeyExchange_GetCiphers(exchange, &inputState, &outputState, &encrypted)) return 0;
    Rc4 *inputCipher = nullptr, *outputCipher = nullptr;
    BufferIO_GetCipher(input, &inputCipher);
    BufferIO_GetCipher(output, &outputCipher);
    *inputCipher = *inputState;
    *outputCipher = *outputState;
    // When plain text was selected, both buffers stay unciphered.
    BufferIO_SetEncrypt(input, encrypted);
    BufferIO_SetEncrypt(output, encrypted);
    return 1;
}

// ---- Query ----------------------------------------------------------------------------

int KeyExchange_GetStep(KeyExchange* exchange, int* step) {
    CHECK_HANDLE(exchange, KeyExchangeTag);
    CHECK_POINTER(step);
    *step = exchange->step;
    return 1;
}

int KeyExchange_IsDone(KeyExchange* exchange) {
    CHECK_HANDLE(exchange, KeyExchangeTag);
    return !exchange->failed && exchange->step >= KEYEXCHANGE_DONE;
}

int KeyExchange_HasFailed(KeyExchange* exchange) {
    CHECK_HANDLE(exchange, KeyExchangeTag);
    return exchange->failed;
}

int KeyExchange_GetFlow(KeyExchange* exchange, int* flow) {
    CHECK_HANDLE(exchange, KeyExchangeTag);
    CHECK_POINTER(flow);
    *flow = exchange->flow;
    // 0 while no flow is known, as on a receiver before the torrent match.
    return exchange->flow != 0;
}

int KeyExchange_GetTorrent(KeyExchange* exchange, int* index, uint8_t infoHash[20]) {
    CHECK_HANDLE(exchange, KeyExchangeTag);
    CHECK_POINTER(index);
    CHECK_POINTER(infoHash);
    // Only a receiver that matched a torrent has one.
    if (exchange->role != ROLE_RECEIVER || exchange->torrentIndex < 0) return 0;
    *index = exchange->torrentIndex;
    memcpy(infoHash, exchange->infoHash, HASH_BYTES);
    return 1;
}

int KeyExchange_GetCiphers(KeyExchange* exchange, Rc4** input, Rc4** output, int* encrypted) {
    CHECK_HANDLE(exchange, KeyExchangeTag);
    CHECK_POINTER(input);
    CHECK_POINTER(output);
    CHECK_POINTER(encrypted);
    // These are pointers into the exchange; begin recreates both states, so they are only usable
    // until the next Start or the delete.
    if (!KeyExchange_IsDone(exchange)) return 0;
    *input = exchange->input;
    *output = exchange->output;
    *encrypted = exchange->flow == KEYEXCHANGE_FLOW_PE;
    return 1;
}
