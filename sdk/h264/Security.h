// Setting up a secure connection to an H.264 camera: the preamble for a shared port, the
// "getSWFlag" decision, the key exchange, and what gets encrypted once a key is installed.
#pragma once

#include "Encrypt.h"

#include <kestrova/vlnet.h>

#include <string>

// True when the binary port is the web port: the camera's web server answers on the binary
// connection, so the preamble must come first.
bool VlNeedPreamble(const tagCtrlThreadParam& param);
std::string VlPreamble(const tagCtrlThreadParam& param);

enum VlProbeDecision {
    PROBE_PLAIN = 0,    // log in at once, unencrypted
    PROBE_NEITHER = 1,  // stay connected, log in only if a key reply arrives later
    PROBE_ENCRYPT = 2,  // send the client key and wait for the device's key
};

// Decides from the "getSWFlag" answer body (len bytes, not necessarily terminated).
VlProbeDecision VlDecideProbe(const char* body, int len, bool overHttps);

// The client key message (command 600, never encrypted): zero, key length, zero, DER key.
// Null when the pair is missing. Freed with free(); `length` is the whole message's size.
char* VlBuildKeyExchange(CEncrypt& enc, int& length);

// The device's key reply payload (len bytes, rewritten in place with the decrypted bytes).
// Installs the session key and returns true when the reply is well formed and accepted.
bool VlHandleKeyReply(CEncrypt& enc, char* payload, int len);

// A whole message for `command` with `payload`: encrypted (padded length in the header) when
// `encryptOn` and the key is installed and encryption works, else plain. Freed with free().
char* VlBuildMessage(CEncrypt& enc, bool encryptOn, int command, const void* payload, int len, int& total);

// Decrypts a received message's payload in place. The snapshot (116) has only the first 128
// bytes of each 4096-byte block encrypted. The key reply (600) is never touched here. Returns
// false when something could not be decrypted (the payload then stays as received).
bool VlDecryptIncoming(CEncrypt& enc, char* message);

// Frames and snapshots are sealed only in the first 128 bytes of every 4096-byte block (for
// as long as 128 bytes remain from a block's start). Both return false at the first block that
// fails, leaving the rest as it was.
bool VlDecryptBlockHeads(CEncrypt& enc, char* payload, int len);
bool VlEncryptBlockHeads(CEncrypt& enc, char* payload, int len);

// Key replies longer than this are refused: no real reply comes near it.
constexpr int kMaxKeyReply = 1024;

// Bounded text search: the first `needle` within [hay, hay + len), or null.
const char* VlFind(const char* hay, int len, const char* needle);
