"""Prints the reference vectors that the crypto tests include (crypto_vectors.inc).

Run with the project's virtual environment (eth-account, eth-hash):
    .venv/bin/python tests/cpp/crypto/make_vectors.py > tests/cpp/crypto/crypto_vectors.inc
The values come from independent implementations (eth-hash, eth-account,
Python's hmac/hashlib), so the C++ code is checked against them, not itself.
"""

import base64
import hashlib
import hmac

from eth_account import Account
from eth_account.messages import _hash_eip191_message, encode_typed_data
from eth_hash.auto import keccak

N = 0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141


def h(b: bytes) -> str:
    return b.hex()


def cstr(s: str) -> str:
    return '"' + s + '"'


out = []


def emit(line: str) -> None:
    out.append(line)


# ---- Keccak-256 ----------------------------------------------------------------
def pattern(n: int) -> bytes:
    return bytes((i * 7 + 3) % 256 for i in range(n))


emit("// Keccak-256: {message length, pattern byte i = (7 i + 3) mod 256, digest}")
emit("inline const KeccakVector kKeccakPatternVectors[] = {")
for n in (0, 1, 31, 32, 33, 135, 136, 137, 271, 272, 273, 1000):
    emit(f"    {{{n}, {cstr(h(keccak(pattern(n))))}}},")
emit("};")
emit(f"inline constexpr const char* kSha3_256Empty = {cstr(hashlib.sha3_256(b'').hexdigest())};")

# ---- Keys, addresses, signatures -----------------------------------------------
KEYS = [
    "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318",
    "0000000000000000000000000000000000000000000000000000000000000001",
    f"{N - 1:064x}",
    "b25c7db31feed9122727bf0939dc769a96564b2de4c4726d035b36ecf1e5b364",
]
emit("// {private key, lower-case address, EIP-55 address}")
emit("inline const KeyVector kKeyVectors[] = {")
for k in KEYS:
    acct = Account.from_key(bytes.fromhex(k))
    emit(f"    {{{cstr(k)}, {cstr(acct.address.lower())}, {cstr(acct.address)}}},")
emit("};")

DIGESTS = [
    h(keccak(b"zorvane digest 1")),
    "00" * 32,
    "ff" * 32,
    f"{N:064x}",
    h(keccak(b"zorvane digest 2")),
]
emit("// {key index, digest, signature r || s || v}")
emit("inline const SignatureVector kSignatureVectors[] = {")
for ki, k in enumerate(KEYS):
    for d in DIGESTS:
        sig = Account.unsafe_sign_hash(bytes.fromhex(d), bytes.fromhex(k)).signature
        emit(f"    {{{ki}, {cstr(d)}, {cstr(h(bytes(sig)))}}},")
emit("};")

# ---- EIP-712 --------------------------------------------------------------------
KEY = "0x" + KEYS[0]
ADDR = Account.from_key(KEY).address
FUNDER = "0x1111111111111111111111111111111111111111"
TOKEN = 71321045679252212594626385532706912750332728571942532289631379312455583992563
DOMAIN_T = [
    {"name": "name", "type": "string"},
    {"name": "version", "type": "string"},
    {"name": "chainId", "type": "uint256"},
    {"name": "verifyingContract", "type": "address"},
]
ORDER_V1 = [
    {"name": "salt", "type": "uint256"},
    {"name": "maker", "type": "address"},
    {"name": "signer", "type": "address"},
    {"name": "taker", "type": "address"},
    {"name": "tokenId", "type": "uint256"},
    {"name": "makerAmount", "type": "uint256"},
    {"name": "takerAmount", "type": "uint256"},
    {"name": "expiration", "type": "uint256"},
    {"name": "nonce", "type": "uint256"},
    {"name": "feeRateBps", "type": "uint256"},
    {"name": "side", "type": "uint8"},
    {"name": "signatureType", "type": "uint8"},
]
ORDER_V2 = [
    {"name": "salt", "type": "uint256"},
    {"name": "maker", "type": "address"},
    {"name": "signer", "type": "address"},
    {"name": "tokenId", "type": "uint256"},
    {"name": "makerAmount", "type": "uint256"},
    {"name": "takerAmount", "type": "uint256"},
    {"name": "side", "type": "uint8"},
    {"name": "signatureType", "type": "uint8"},
    {"name": "timestamp", "type": "uint256"},
    {"name": "metadata", "type": "bytes32"},
    {"name": "builder", "type": "bytes32"},
]
AGENT = [{"name": "source", "type": "string"}, {"name": "connectionId", "type": "bytes32"}]


def typed(primary, fields, domain, message, label):
    full = {
        "types": {"EIP712Domain": DOMAIN_T, primary: fields},
        "primaryType": primary,
        "domain": domain,
        "message": message,
    }
    signable = encode_typed_data(full_message=full)
    digest = _hash_eip191_message(signable)
    sig = Account.sign_typed_data(KEY, full_message=full).signature
    emit(f"inline const TypedVector {label} = {{")
    emit(f"    {cstr(h(signable.header))},  // domain separator")
    emit(f"    {cstr(h(signable.body))},  // struct hash")
    emit(f"    {cstr(h(digest))},  // digest")
    emit(f"    {cstr(h(bytes(sig)))},  // signature")
    emit("};")


PM = "Polymarket CTF Exchange"
V1_CTF = "0x4bFb41d5B3570DeFd03C39a9A4D8dE6Bd8B8982E"
V1_NEG = "0xC5d563A36AE78145C45a50134d48A1215220f80a"
V2_CTF = "0xE111180000d2663C0091e4f400237545B87B996B"
V2_NEG = "0xe2222d279d744050d28e00520010520000310F59"

v1_msg = {
    "salt": 479249096354,
    "maker": ADDR,
    "signer": ADDR,
    "taker": "0x0000000000000000000000000000000000000000",
    "tokenId": TOKEN,
    "makerAmount": 5000000,
    "takerAmount": 10000000,
    "expiration": 0,
    "nonce": 0,
    "feeRateBps": 0,
    "side": 0,
    "signatureType": 0,
}
typed("Order", ORDER_V1, {"name": PM, "version": "1", "chainId": 137, "verifyingContract": V1_CTF}, v1_msg,
      "kOrderV1")
typed("Order", ORDER_V1, {"name": PM, "version": "1", "chainId": 137, "verifyingContract": V1_NEG}, v1_msg,
      "kOrderV1NegRisk")

BUILDER = keccak(b"zorvane builder")
v2_msg = {
    "salt": 2915952280,
    "maker": FUNDER,
    "signer": ADDR,
    "tokenId": TOKEN,
    "makerAmount": 10000000,
    "takerAmount": 5000000,
    "side": 1,
    "signatureType": 2,
    "timestamp": 1714000000000,
    "metadata": b"\x00" * 32,
    "builder": BUILDER,
}
emit(f"inline constexpr const char* kBuilder = {cstr(h(BUILDER))};")
typed("Order", ORDER_V2, {"name": PM, "version": "2", "chainId": 137, "verifyingContract": V2_CTF}, v2_msg,
      "kOrderV2")
typed("Order", ORDER_V2, {"name": PM, "version": "2", "chainId": 137, "verifyingContract": V2_NEG}, v2_msg,
      "kOrderV2NegRisk")

CONN = keccak(b"zorvane connection")
emit(f"inline constexpr const char* kConnectionId = {cstr(h(CONN))};")
typed("Agent", AGENT,
      {"name": "Exchange", "version": "1", "chainId": 1337,
       "verifyingContract": "0x0000000000000000000000000000000000000000"},
      {"source": "a", "connectionId": CONN}, "kAgentMainnet")

LIMITLESS = "0xa4409D988CA2218d956BeEFD3874100F444f0DC3"
emit(f"inline constexpr const char* kLimitlessContract = {cstr(LIMITLESS)};")
typed("Order", ORDER_V1,
      {"name": "Limitless CTF Exchange", "version": "1", "chainId": 8453, "verifyingContract": LIMITLESS},
      v1_msg, "kOrderLimitless")

# ---- HMAC and Base64 --------------------------------------------------------------
# Chosen so its URL-safe text holds "-" and "_": only the URL-safe decoders take it.
secret = keccak(b"zorvane secret") + bytes([0xFB, 0xEF, 0xBE, 0xFF, 0xFF, 0xFF, 0x3E, 0x00])
secret_b64 = base64.urlsafe_b64encode(secret).decode()
assert "-" in secret_b64 and "_" in secret_b64 and secret_b64.endswith("=")
msg = "1700000000GET/data/trades"
mac = hmac.new(secret, msg.encode(), hashlib.sha256).digest()
emit(f"inline constexpr const char* kApiSecretUrlSafe = {cstr(secret_b64)};")
emit(f"inline constexpr const char* kApiMessage = {cstr(msg)};")
emit(f"inline constexpr const char* kApiSignature = {cstr(base64.urlsafe_b64encode(mac).decode())};")

print("// Generated by make_vectors.py; do not edit by hand.")
print("\n".join(out))
