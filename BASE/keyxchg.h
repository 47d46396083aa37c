// The encrypted key exchange of peer connections, run before the BitTorrent
// handshake of the flows "PE" (RC4 on the stream) and "PlainText".
//
// Both sides make a Diffie-Hellman key over the protocol's 768-bit prime,
// prove the shared secret S and the torrent (its info hash, SKEY) with SHA-1
// digests, and key one RC4 state per direction from S and SKEY. On the wire,
// initiator A (outgoing) and receiver B (incoming):
//
//   A->B  Ya (96 bytes, big-endian), PadA (0 to 511 random bytes)
//   B->A  Yb (96), PadB (0 to 511)
//   A->B  SHA1("req1",S), SHA1("req2",SKEY) xor SHA1("req3",S),
//         RC4 keyA: VC (8 zeros), crypto provide (4), PadC length (2) = 0,
//         IA length (2), IA (A's handshake)
//   B->A  RC4 keyB: VC, crypto select (4), PadD length (2) = 0
//
// keyA = SHA1("keyA",S,SKEY), keyB = SHA1("keyB",S,SKEY); each key's first
// 1024 keystream bytes are discarded. Crypto bit 1 is plain text, bit 2 RC4:
// A provides the one its flow names, or both (flow "PEBoth") to let B
// choose; B selects plain text whenever it is provided and allowed, else
// RC4 when allowed. After the exchange the stream is RC4 in both directions
// (flow "PE") or plain in both (flow "PlainText").
//
// The exchange works on byte buffers and never blocks: each call of
// KeyExchange_Step runs one step (0 to 4; 5 is done) over the raw bytes
// received so far, answers how many of them to drop from the front, and may
// leave bytes to send (KeyExchange_GetOutput). A step that lacks bytes waits:
// it answers 1 with nothing consumed, so the caller's connection time-outs
// bound the exchange; the searches for req1 and VC give up by themselves
// once their limit has passed. Bytes received beyond the exchange are
// deciphered in place by the last step; from then on the two RC4 states
// (KeyExchange_GetCiphers) carry the stream. KeyExchange_StepStream does
// all of this over a connection's two BufferIOs.
//
//   step  initiator                      receiver
//   0     send Ya, PadA                  read Ya
//   1     read Yb                        send Yb, PadB
//   2     send req1, req2^req3, block    find req1 (within 608 bytes)
//   3     find VC (within 532 bytes)     match req2^req3 to a torrent
//   4     read crypto select, PadD       read crypto provide, PadC, IA;
//                                        send VC, crypto select
//
// The receiver learns the torrent from a callback over the torrents it may
// serve, tried in order. The secret, the pads and their lengths come from
// the system's secure random bytes. Status texts go to a message hook.
#pragma once
#include <cstdint>

#include "BASE/buftrans.h"

struct BufferIO;
struct KeyExchange;
struct Rc4;

enum {
    KEYEXCHANGE_FLOW_PLAINTEXT = 4,
    KEYEXCHANGE_FLOW_PE = 8,
    KEYEXCHANGE_FLOW_BOTH = 16,      // the initiator provides both; the receiver selects
    KEYEXCHANGE_DONE = 5,            // the step after the last
    KEYEXCHANGE_KEY_BYTES = 96,      // a public value on the wire
    KEYEXCHANGE_PAD_MAX = 511,       // PadA, PadB
    KEYEXCHANGE_PAD_LIMIT = 512,     // PadC, PadD accepted
    KEYEXCHANGE_REQ1_LIMIT = 608,    // req1 starts within this many bytes after Ya
    KEYEXCHANGE_VC_LIMIT = 532,      // VC starts within this many bytes after Yb
    KEYEXCHANGE_IA_MAX = 1024,       // our own initial payload
    KEYEXCHANGE_TORRENT_MAX = 65536, // torrents a receiver looks through
};

// The torrents a receiver may serve.
struct KeyExchangeTorrents {
    void* context;
    // Copies the info hash of the torrent at `index` (0, 1, ... in the order
    // to try); 0 past the last one.
    int (*GetInfoHash)(void* context, int index, uint8_t infoHash[20]);
};

// Receives each status text ("Key Exchange Sent (37 PadA)", ...).
typedef void (*KeyExchangeMessageHook)(void* context, const char* text);

// ---- Create and delete ----------------------------------------------------------

int KeyExchange_Create(KeyExchange** exchange);
void KeyExchange_Delete(KeyExchange** exchange);

// ---- Configure --------------------------------------------------------------------

int KeyExchange_SetMessageHook(KeyExchange* exchange, KeyExchangeMessageHook hook, void* context);
// What a receiver may select: KEYEXCHANGE_FLOW_PLAINTEXT, KEYEXCHANGE_FLOW_PE
// or both (the default); an initiator providing nothing allowed is refused.
// Kept across attempts. 0 for any other value.
int KeyExchange_SetReceiverFlows(KeyExchange* exchange, int flows);
// Each starts an attempt afresh: step 0, a new secret and public value, new
// pads, new RC4 states. The initiator names its flow (4, 8 or 16), the torrent
// and its initial payload IA (our handshake, 0 to KEYEXCHANGE_IA_MAX bytes,
// copied). 0 when the system gives no secure random bytes.
int KeyExchange_StartInitiator(KeyExchange* exchange, int flow, const uint8_t infoHash[20],
                               const uint8_t* payload, int payloadLength);
// The torrents record is copied; its context must outlive the exchange.
int KeyExchange_StartReceiver(KeyExchange* exchange, const KeyExchangeTorrents* torrents);

// ---- Operate ----------------------------------------------------------------------

// One step over the raw bytes received and not yet consumed. *consumed
// bytes are to be dropped from the front. When the exchange completes, the
// bytes after those are deciphered in place as the stream needs them (the
// receiver's IA always; everything after it, or after PadD, under RC4).
// 1 when done or waiting, 0 when the exchange failed (for good: later steps
// fail too).
int KeyExchange_Step(KeyExchange* exchange, uint8_t* received, int length, int* consumed);
// The bytes the last step left to send, ready for the wire; empty when none.
// Valid until the next step.
int KeyExchange_GetOutput(KeyExchange* exchange, const uint8_t** bytes, int* length);
// One step over a connection: fills the input, steps, drops what the step
// consumed, appends and flushes its output, and when the exchange is done
// hands the RC4 states and the encryption switches to the buffers. Both
// buffers' encryption stays off until then. 0 when the connection or the
// exchange failed.
int KeyExchange_StepStream(KeyExchange* exchange, BufferIO* input, BufferIO* output,
                           const BufferTransport* transport);
// Copies the RC4 states into the buffers' ciphers and sets their encryption
// on for "PE", off for "PlainText"; 0 before the exchange is done.
int KeyExchange_ApplyCiphers(KeyExchange* exchange, BufferIO* input, BufferIO* output);

// ---- Query ------------------------------------------------------------------------

int KeyExchange_GetStep(KeyExchange* exchange, int* step);
int KeyExchange_IsDone(KeyExchange* exchange);
int KeyExchange_HasFailed(KeyExchange* exchange);
// The flow: the initiator's own until the receiver's select arrived, then
// the one selected (4 or 8); the receiver's once a torrent matched (8, or 4
// once plain text was selected). 0 before.
int KeyExchange_GetFlow(KeyExchange* exchange, int* flow);
// The receiver's torrent, once req2^req3 matched: its index in the order of
// KeyExchangeTorrents and its info hash; 0 before.
int KeyExchange_GetTorrent(KeyExchange* exchange, int* index, uint8_t infoHash[20]);
// The RC4 states of the two directions, positioned after the exchange, and
// whether the stream uses them (1 for "PE"); 0 before the exchange is done.
// The records stay the exchange's.
int KeyExchange_GetCiphers(KeyExchange* exchange, Rc4** input, Rc4** output, int* encrypted);
