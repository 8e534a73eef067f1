#include "exchanges/polymarket/signing.hpp"

#include <pthread.h>

#include <array>
#include <atomic>
#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>

#include "core/errors.hpp"
#include "crypto/hmac.hpp"
#include "crypto/keccak.hpp"
#include "exchanges/live/json.hpp"
#include "exchanges/polymarket/client.hpp"

namespace zv::polymarket {

namespace {

constexpr crypto::Address kZeroAddress{};

// 2^128 as a double, exactly.
const double kTwo128 = std::ldexp(1.0, 128);

crypto::uint128 rounded_amount(double product) {
  const double r = std::round(product);
  if (r >= kTwo128) return ~crypto::uint128{0};
  return static_cast<crypto::uint128>(r);
}

constexpr std::uint64_t kTen19 = 10'000'000'000'000'000'000ULL;

// Writes v as exactly `width` digits, zero-padded (width 0: as many as it
// has), and returns the end.
char* write_u64(char* p, std::uint64_t v, std::size_t width) {
  char buf[20];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  const auto n = static_cast<std::size_t>(r.ptr - buf);
  if (n < width) {
    std::memset(p, '0', width - n);
    p += width - n;
  }
  std::memcpy(p, buf, n);
  return p + n;
}

// Canonical decimal text: at most 39 digits for 128 bits, 78 for 256.
char* write_decimal(char* p, crypto::uint128 v) {
  if (v < kTen19) return write_u64(p, static_cast<std::uint64_t>(v), 0);
  const auto lo = static_cast<std::uint64_t>(v % kTen19);
  v /= kTen19;
  if (v < kTen19) {
    p = write_u64(p, static_cast<std::uint64_t>(v), 0);
  } else {
    p = write_u64(p, static_cast<std::uint64_t>(v / kTen19), 0);
    p = write_u64(p, static_cast<std::uint64_t>(v % kTen19), 19);
  }
  return write_u64(p, lo, 19);
}

char* write_decimal(char* p, const crypto::Word256& w) {
  // Four 64-bit limbs, most significant first, divided by 10^19 at a time:
  // at most five chunks of 19 digits (10^95 > 2^256).
  std::uint64_t limb[4];
  for (int i = 0; i < 4; ++i) {
    std::uint64_t x = 0;
    for (int j = 0; j < 8; ++j) x = x << 8 | w[static_cast<std::size_t>(8 * i + j)];
    limb[i] = x;
  }
  if (limb[0] == 0 && limb[1] == 0) return write_decimal(p, crypto::uint128{limb[2]} << 64 | limb[3]);
  std::uint64_t chunk[5];
  int n = 0;
  while (limb[0] | limb[1] | limb[2] | limb[3]) {
    crypto::uint128 rem = 0;
    for (auto& l : limb) {
      const crypto::uint128 cur = rem << 64 | l;
      l = static_cast<std::uint64_t>(cur / kTen19);
      rem = cur % kTen19;
    }
    chunk[n++] = static_cast<std::uint64_t>(rem);
  }
  p = write_u64(p, chunk[n - 1], 0);
  for (int i = n - 2; i >= 0; --i) p = write_u64(p, chunk[i], 19);
  return p;
}

// The token id's decimal text. Order after order names the same token, so
// each thread keeps its last conversion (the division by limbs is the
// body's dearest part).
char* write_token_decimal(char* p, const crypto::Word256& w) {
  struct Last {
    crypto::Word256 word{};
    char text[80];
    std::size_t size = 0;
  };
  thread_local Last last;
  if (last.size == 0 || last.word != w) {
    last.word = w;
    last.size = static_cast<std::size_t>(write_decimal(last.text, w) - last.text);
  }
  std::memcpy(p, last.text, last.size);
  return p + last.size;
}

// "0x" and lower-case hexadecimal.
char* write_hex(char* p, const std::uint8_t* b, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  *p++ = '0';
  *p++ = 'x';
  for (std::size_t i = 0; i < n; ++i) {
    p[2 * i] = kDigits[b[i] >> 4];
    p[2 * i + 1] = kDigits[b[i] & 0xf];
  }
  return p + 2 * n;
}

// Copies a string literal without its terminator.
template <std::size_t N>
char* write_text(char* p, const char (&text)[N]) {
  std::memcpy(p, text, N - 1);
  return p + (N - 1);
}

// Whether boost::json would write the text between its quotes unchanged.
bool plain_json_text(std::string_view s) {
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || c == '"' || c == '\\') return false;
  }
  return true;
}

// The big-endian word as one 32-byte field of the struct encoding.
void put_u64_word(std::uint8_t* w, std::uint64_t v) {
  std::memset(w, 0, 24);
  for (int i = 0; i < 8; ++i) w[31 - i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void put_u128_word(std::uint8_t* w, crypto::uint128 v) {
  std::memset(w, 0, 16);
  for (int i = 0; i < 16; ++i) w[31 - i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void put_address_word(std::uint8_t* w, const crypto::Address& a) {
  std::memset(w, 0, 12);
  std::memcpy(w + 12, a.data(), a.size());
}

std::uint64_t load_lane(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

// Keccak-256 of one whole message, absorbed a lane at a time straight from
// the bytes (the hasher's incremental interface takes the bytes that do not
// fill a block one by one).
crypto::Bytes32 keccak256_once(const std::uint8_t* p, std::size_t len) {
  constexpr std::size_t kRate = crypto::Keccak256::kRate;
  std::array<std::uint64_t, 25> state{};
  for (; len >= kRate; p += kRate, len -= kRate) {
    for (std::size_t i = 0; i < kRate / 8; ++i) state[i] ^= load_lane(p + 8 * i);
    crypto::keccak_f1600(state);
  }
  std::size_t lane = 0;
  for (; len >= 8; p += 8, len -= 8, ++lane) state[lane] ^= load_lane(p);
  // The last bytes with Keccak's own padding (0x01, not SHA-3's 0x06) after
  // them, and 0x80 in the block's last byte.
  std::uint64_t last = std::uint64_t{0x01} << (8 * len);
  for (std::size_t i = 0; i < len; ++i) last |= std::uint64_t{p[i]} << (8 * i);
  state[lane] ^= last;
  state[kRate / 8 - 1] ^= std::uint64_t{0x80} << 56;
  crypto::keccak_f1600(state);
  crypto::Bytes32 out;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out.data(), state.data(), out.size());
  } else {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(state[i / 8] >> (8 * (i % 8)));
  }
  return out;
}

// The order type's hash by format, computed once from its schema.
const crypto::Bytes32& order_type_hash(PolymarketOrderFormat f) {
  // Format 3 signs the format-2 struct.
  static const crypto::Bytes32 v1 = crypto::polymarket_order_schema(PolymarketOrderFormat::V1).type_hash();
  static const crypto::Bytes32 v2 = crypto::polymarket_order_schema(PolymarketOrderFormat::V2).type_hash();
  return f == PolymarketOrderFormat::V1 ? v1 : v2;
}

// Salts come from a per-thread buffer of system random bytes, refilled in
// one call every kSaltsPerFill salts. A forked child drops what it inherited,
// so parent and child never hand out the same salt.
constexpr std::size_t kSaltsPerFill = 256;
std::atomic<std::uint64_t> fork_generation{0};

void count_fork() noexcept { fork_generation.fetch_add(1, std::memory_order_relaxed); }

struct SaltPool {
  std::array<std::uint8_t, 8 * kSaltsPerFill> bytes{};
  std::size_t used = kSaltsPerFill;
  std::uint64_t generation = 0;

  ~SaltPool() { std::memset(bytes.data(), 0, bytes.size()); }

  const std::uint8_t* next() {
    static const bool registered = pthread_atfork(nullptr, nullptr, count_fork) == 0;
    const std::uint64_t g = fork_generation.load(std::memory_order_relaxed);
    // Without the fork hook every salt is drawn on its own.
    if (!registered || g != generation || used == kSaltsPerFill) {
      crypto::random_bytes(registered ? std::span<std::uint8_t>(bytes) : std::span<std::uint8_t>(bytes.data(), 8));
      generation = g;
      used = registered ? 0 : kSaltsPerFill - 1;
    }
    return bytes.data() + 8 * used++;
  }
};

std::uint64_t unix_millis_now() {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The word of a decimal token id. A client sends order after order for the
// same token, so each thread keeps its last parse.
crypto::Word256 token_word(std::string_view text) {
  struct Last {
    std::string text;
    crypto::Word256 word{};
    bool set = false;
  };
  thread_local Last last;
  if (last.set && last.text == text) return last.word;
  const crypto::Word256 w = crypto::parse_uint256_decimal_strict(text);  // refusals throw before caching
  last.set = false;
  last.text.assign(text);
  last.word = w;
  last.set = true;
  return w;
}

}  // namespace

std::int64_t unix_seconds_now() {
  using namespace std::chrono;
  const auto s = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::int64_t>(s);
}

net::Headers l2_headers(std::string_view api_key, std::string_view api_secret, std::string_view passphrase,
                        const crypto::Address* signer, std::string_view method, std::string_view path,
                        std::string_view body, std::int64_t unix_seconds) {
  const std::optional<crypto::SecretBytes> key = crypto::decode_base64_secret(api_secret);
  if (!key) throw SdkError::exchange("polymarket: invalid api_secret (not valid base64 or URL-safe base64)");
  const std::string timestamp = std::to_string(unix_seconds < 0 ? 0 : unix_seconds);
  // The venue signs the path alone; the query still goes out with the request.
  const std::string_view signed_path = path.substr(0, path.find('?'));
  std::string message;
  message.reserve(timestamp.size() + method.size() + signed_path.size() + body.size());
  message.append(timestamp).append(method).append(signed_path).append(body);
  const crypto::Bytes32 mac = crypto::hmac_sha256(key->span(), message);

  net::Headers h;
  h.reserve(5);
  h.emplace_back(kApiKeyHeader, std::string(api_key));
  h.emplace_back(kSignatureHeader, crypto::base64_encode(mac, crypto::Base64Alphabet::UrlSafe));
  h.emplace_back(kTimestampHeader, timestamp);
  h.emplace_back(kPassphraseHeader, std::string(passphrase));
  if (signer) h.emplace_back(kAddressHeader, crypto::address_hex(*signer));
  return h;
}

Amounts order_amounts(double price, double size, OrderSide side) {
  double collateral = price * size;
  collateral = collateral * 1'000'000.0;
  if (!std::isfinite(collateral) || collateral > kTwo128) throw SdkError::validation("Order price*size amount overflow");
  const double tokens = size * 1'000'000.0;
  if (!std::isfinite(tokens) || tokens > kTwo128) throw SdkError::validation("Order size amount overflow");
  const crypto::uint128 c = rounded_amount(collateral);
  const crypto::uint128 t = rounded_amount(tokens);
  return side == OrderSide::Buy ? Amounts{c, t} : Amounts{t, c};
}

std::uint64_t fresh_salt() {
  thread_local SaltPool pool;
  std::array<std::uint8_t, 8> b{};
  std::memcpy(b.data(), pool.next(), b.size());
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // the UUID version nibble
  std::uint64_t v = 0;
  for (std::uint8_t x : b) v = v << 8 | x;
  return v & ((std::uint64_t{1} << 53) - 1);
}

void append_decimal(std::string& out, crypto::uint128 v) {
  char buf[40];
  out.append(buf, static_cast<std::size_t>(write_decimal(buf, v) - buf));
}

void append_decimal(std::string& out, const crypto::Word256& w) {
  char buf[80];
  out.append(buf, static_cast<std::size_t>(write_decimal(buf, w) - buf));
}

const char* order_type_text(const OrderRequest& r) {
  if (r.order_type == OrderType::Market) return "FOK";
  switch (r.time_in_force) {
    case TimeInForce::GTC: return "GTC";
    case TimeInForce::GTD: return "GTD";
    case TimeInForce::FOK: return "FOK";
    case TimeInForce::FAK: return "FAK";
    case TimeInForce::Day: return "GTC";
  }
  return "GTC";
}

std::string order_hash(const SignedOrder& o) { return crypto::hex_encode(o.digest, true); }

std::vector<crypto::Eip712Value> order_values(const SignedOrder& o) {
  using V = crypto::Eip712Value;
  const std::uint64_t side = o.side == OrderSide::Buy ? 0 : 1;
  if (o.format == PolymarketOrderFormat::V1) {
    return {V::uint(o.salt),
            V::address(o.maker),
            V::address(o.signer),
            V::address(kZeroAddress),
            V::word(o.token_id),
            V::word(crypto::word_from_u128(o.amounts.maker)),
            V::word(crypto::word_from_u128(o.amounts.taker)),
            V::uint(0),
            V::uint(0),
            V::uint(o.fee_rate_bps),
            V::uint(side),
            V::uint(o.signature_type)};
  }
  return {V::uint(o.salt),
          V::address(o.maker),
          V::address(o.signer),
          V::word(o.token_id),
          V::word(crypto::word_from_u128(o.amounts.maker)),
          V::word(crypto::word_from_u128(o.amounts.taker)),
          V::uint(side),
          V::uint(o.signature_type),
          V::uint(o.timestamp_ms),
          V::word(crypto::Word256{}),
          V::word(crypto::Word256{})};
}

crypto::Bytes32 order_struct_hash(const SignedOrder& o) {
  // Type hash and twelve fields at most, one word each.
  std::array<std::uint8_t, 32 * 13> buf;
  std::uint8_t* w = buf.data();
  std::memcpy(w, order_type_hash(o.format).data(), 32);
  w += 32;
  auto u64 = [&](std::uint64_t v) { put_u64_word(w, v); w += 32; };
  auto u128 = [&](crypto::uint128 v) { put_u128_word(w, v); w += 32; };
  auto addr = [&](const crypto::Address& a) { put_address_word(w, a); w += 32; };
  auto word = [&](const crypto::Word256& v) { std::memcpy(w, v.data(), 32); w += 32; };
  const std::uint64_t side = o.side == OrderSide::Buy ? 0 : 1;
  u64(o.salt);
  addr(o.maker);
  addr(o.signer);
  if (o.format == PolymarketOrderFormat::V1) {
    addr(kZeroAddress);
    word(o.token_id);
    u128(o.amounts.maker);
    u128(o.amounts.taker);
    u64(0);  // expiration
    u64(0);  // nonce
    u64(o.fee_rate_bps);
    u64(side);
    u64(o.signature_type);
  } else {
    word(o.token_id);
    u128(o.amounts.maker);
    u128(o.amounts.taker);
    u64(side);
    u64(o.signature_type);
    u64(o.timestamp_ms);
    u64(0);  // metadata
    u64(0);  // builder
  }
  return keccak256_once(buf.data(), static_cast<std::size_t>(w - buf.data()));
}

crypto::Bytes32 order_digest(const crypto::Bytes32& domain_separator, const crypto::Bytes32& struct_hash) {
  std::array<std::uint8_t, 66> buf;
  buf[0] = 0x19;
  buf[1] = 0x01;
  std::memcpy(buf.data() + 2, domain_separator.data(), 32);
  std::memcpy(buf.data() + 34, struct_hash.data(), 32);
  return keccak256_once(buf.data(), buf.size());
}

std::string order_body(const SignedOrder& o, std::string_view owner, const OrderRequest& request) {
  // Written member by member, in the venue's order and in the compact form
  // the JSON library would give: the order object into a buffer on the
  // stack (its size is bounded), then the whole body into one string of
  // the exact size.
  const bool v1 = o.format == PolymarketOrderFormat::V1;
  char head[1024];  // the order object: under 900 bytes at its longest
  char* p = write_text(head, R"({"order":{"salt":)");
  p = write_u64(p, o.salt, 0);
  p = write_text(p, R"(,"maker":")");
  p = write_hex(p, o.maker.data(), o.maker.size());
  p = write_text(p, R"(","signer":")");
  p = write_hex(p, o.signer.data(), o.signer.size());
  if (v1) {
    p = write_text(p, R"(","taker":")");
    p = write_hex(p, kZeroAddress.data(), kZeroAddress.size());
  }
  p = write_text(p, R"(","tokenId":")");
  p = write_token_decimal(p, o.token_id);
  p = write_text(p, R"(","makerAmount":")");
  p = write_decimal(p, o.amounts.maker);
  p = write_text(p, R"(","takerAmount":")");
  p = write_decimal(p, o.amounts.taker);
  const bool buy = o.side == OrderSide::Buy;
  auto side = [buy](char* q) {
    return buy ? write_text(q, R"(","side":"BUY")") : write_text(q, R"(","side":"SELL")");
  };
  if (v1) {
    p = write_text(p, R"(","expiration":"0","nonce":"0","feeRateBps":")");
    p = write_u64(p, o.fee_rate_bps, 0);
    p = side(p);
    p = write_text(p, R"(,"signatureType":)");
    p = write_u64(p, o.signature_type, 0);
  } else {
    p = side(p);
    p = write_text(p, R"(,"expiration":"0","signatureType":)");
    p = write_u64(p, o.signature_type, 0);
    p = write_text(p, R"(,"timestamp":")");
    p = write_u64(p, o.timestamp_ms, 0);
    p = write_text(p, R"(","metadata":"0x0000000000000000000000000000000000000000000000000000000000000000)");
    p = write_text(p, R"(","builder":"0x0000000000000000000000000000000000000000000000000000000000000000")");
  }
  p = write_text(p, R"(,"signature":")");
  const auto head_size = static_cast<std::size_t>(p - head);
  // The signature: 65 bytes, or a deposit wallet's envelope (a few hundred).
  const bool wallet = !o.wallet_signature.empty();
  const std::uint8_t* sig = wallet ? o.wallet_signature.data() : o.signature.data();
  const std::size_t sig_size = wallet ? o.wallet_signature.size() : o.signature.size();
  static constexpr char kAfterSignature[] = R"("},"owner":)";

  char tail[64];
  char* t = write_text(tail, R"(,"orderType":")");
  const std::string_view type = order_type_text(request);
  std::memcpy(t, type.data(), type.size());
  t += type.size();
  t = write_text(t, R"(")");
  if (!v1) t = write_text(t, R"(,"deferExec":false)");
  t = request.post_only ? write_text(t, R"(,"postOnly":true})") : write_text(t, R"(,"postOnly":false})");
  const auto tail_size = static_cast<std::size_t>(t - tail);

  // Rare: an owner the JSON library would escape is left to it, so the text
  // stays its own.
  std::string escaped;
  if (!plain_json_text(owner)) escaped = live::compact(boost::json::value(boost::json::string(owner)));
  const bool plain = escaped.empty();

  std::string out;
  out.reserve(head_size + 2 + 2 * sig_size + sizeof kAfterSignature + (plain ? owner.size() + 2 : escaped.size()) +
              tail_size);
  out.append(head, head_size);
  const std::size_t at = out.size();
  out.resize(at + 2 + 2 * sig_size);
  write_hex(out.data() + at, sig, sig_size);
  out.append(kAfterSignature, sizeof kAfterSignature - 1);
  if (plain) {
    out.push_back('"');
    out.append(owner);
    out.push_back('"');
  } else {
    out.append(escaped);
  }
  out.append(tail, tail_size);
  return out;
}

crypto::Bytes32 wallet_order_digest(const crypto::Bytes32& exchange_domain, const crypto::Bytes32& order_struct_hash,
                                    const crypto::Address& wallet) {
  static const std::string contents_type =
      crypto::polymarket_order_schema(PolymarketOrderFormat::V2).type_string();
  static const crypto::Bytes32 typed_data_sign = crypto::keccak256(
      "TypedDataSign(Order contents,string name,string version,uint256 chainId,address verifyingContract,bytes32 "
      "salt)" + contents_type);
  static const crypto::Bytes32 wallet_name = crypto::keccak256(std::string_view("DepositWallet"));
  static const crypto::Bytes32 wallet_version = crypto::keccak256(std::string_view("1"));
  std::array<std::uint8_t, 32 * 7> buf{};  // the salt word stays zero
  std::uint8_t* w = buf.data();
  std::memcpy(w, typed_data_sign.data(), 32);
  std::memcpy(w + 32, order_struct_hash.data(), 32);
  std::memcpy(w + 64, wallet_name.data(), 32);
  std::memcpy(w + 96, wallet_version.data(), 32);
  put_u64_word(w + 128, crypto::kPolygonChainId);
  put_address_word(w + 160, wallet);
  return order_digest(exchange_domain, keccak256_once(buf.data(), buf.size()));
}

std::vector<std::uint8_t> wallet_signature(const crypto::Signature65& inner, const crypto::Bytes32& exchange_domain,
                                           const crypto::Bytes32& order_struct_hash) {
  static const std::string contents_type =
      crypto::polymarket_order_schema(PolymarketOrderFormat::V2).type_string();
  std::vector<std::uint8_t> out;
  out.reserve(inner.size() + 64 + contents_type.size() + 2);
  out.insert(out.end(), inner.begin(), inner.end());
  out.insert(out.end(), exchange_domain.begin(), exchange_domain.end());
  out.insert(out.end(), order_struct_hash.begin(), order_struct_hash.end());
  out.insert(out.end(), contents_type.begin(), contents_type.end());
  out.push_back(static_cast<std::uint8_t>(contents_type.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(contents_type.size() & 0xff));
  return out;
}

std::optional<long long> version_from_reply(const live::json::value& reply) {
  const live::json::value* v = live::member(reply, "version");
  if (!v) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64() && v->get_uint64() <= 1'000'000) return static_cast<long long>(v->get_uint64());
  if (const auto t = live::as_text(v)) {
    long long n = 0;
    const auto r = std::from_chars(t->data(), t->data() + t->size(), n);
    if (r.ec == std::errc() && r.ptr == t->data() + t->size()) return n;
  }
  return std::nullopt;
}

std::optional<PolymarketOrderFormat> format_of_version(long long version) {
  switch (version) {
    case 1: return PolymarketOrderFormat::V1;
    case 2: return PolymarketOrderFormat::V2;
    case 3: return PolymarketOrderFormat::V3;
    default: return std::nullopt;
  }
}

bool is_version_mismatch(std::string_view body) {
  const auto doc = live::parse_json(body);
  if (!doc) return false;
  const auto text = live::as_text(live::member(*doc, "error"));
  return text && *text == "order_version_mismatch";
}

}  // namespace zv::polymarket

namespace zv {

// The client's signing path: checks the request, computes the amounts and
// signs the order under the domain its neg_risk flag names.
polymarket::SignedOrder PolymarketClient::sign_order(const OrderRequest& r, crypto::PolymarketOrderFormat format,
                                                     std::uint64_t fee_rate_bps) const {
  if (!key_) throw SdkError::exchange("polymarket: cannot submit signed orders without a private key");
  if (!std::isfinite(r.price) || !std::isfinite(r.size))
    throw SdkError::exchange("polymarket: price and size must be finite");
  if (r.price <= 0.0 || r.size <= 0.0) throw SdkError::order("polymarket: price and size must be positive");

  polymarket::SignedOrder o;
  o.format = format;
  o.salt = polymarket::fresh_salt();
  // A token id of 2^256 or more would wrap onto another token: refused.
  o.token_id = polymarket::token_word(r.token_id ? *r.token_id : r.market_id);
  o.amounts = polymarket::order_amounts(r.price, r.size, r.order_side);
  const bool wallet = signature_type_ == polymarket::kPoly1271;
  // A deposit wallet signs no version-1 order (py-clob-client-v2 1.2.1
  // order_builder/builder.py refuses it alike).
  if (wallet && format == crypto::PolymarketOrderFormat::V1)
    throw SdkError::exchange(
        "polymarket: the venue asks for order version 1, which a deposit wallet (signature_type 3, POLY_1271) cannot "
        "sign; no order was sent");
  // A deposit wallet is both maker and signer (py-clob-client-v2 1.2.1
  // order_builder/builder.py `_v2_order_signer`); other types sign with the key's own address.
  o.maker = funder_ ? *funder_ : signer_;
  o.signer = wallet ? *funder_ : signer_;
  o.side = r.order_side;
  o.signature_type = signature_type_;
  if (format == crypto::PolymarketOrderFormat::V1)
    o.fee_rate_bps = fee_rate_bps;
  else
    o.timestamp_ms = polymarket::unix_millis_now();
  const crypto::Bytes32& exchange = domain(format, r.neg_risk);
  const crypto::Bytes32 struct_hash = polymarket::order_struct_hash(o);
  o.digest = polymarket::order_digest(exchange, struct_hash);
  if (wallet) {
    o.signature =
        crypto::sign_digest_recoverable(*key_, polymarket::wallet_order_digest(exchange, struct_hash, o.signer));
    o.wallet_signature = polymarket::wallet_signature(o.signature, exchange, struct_hash);
  } else {
    o.signature = crypto::sign_digest_recoverable(*key_, o.digest);
  }
  return o;
}

}  // namespace zv
