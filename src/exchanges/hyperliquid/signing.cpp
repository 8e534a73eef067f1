// What Hyperliquid hashes and signs: the MessagePack form of an action, the
// connection id, the Agent digest, the /exchange body; and the decimal texts
// of prices and sizes.
//
// Actions are written straight from their flat records into the hasher and
// into the body text: no document is built and nothing is copied on the way.
#include <msgpack.hpp>

#include <boost/json/serialize.hpp>

#include <charconv>
#include <cmath>
#include <string>

#include "core/errors.hpp"
#include "core/numfmt.hpp"
#include "crypto/eip712.hpp"
#include "crypto/keccak.hpp"
#include "crypto/uint256.hpp"
#include "exchanges/hyperliquid/signing.hpp"

namespace zv::hyperliquid {

namespace {

template <class Stream>
void pack_text(msgpack::packer<Stream>& pk, std::string_view s) {
  if (s.size() > 0xffffffffu) throw SdkError::exchange("hyperliquid: msgpack serialize failed: string too large");
  pk.pack_str(static_cast<std::uint32_t>(s.size()));
  pk.pack_str_body(s.data(), static_cast<std::uint32_t>(s.size()));
}

template <class Stream>
void pack_count(msgpack::packer<Stream>& pk, std::size_t n, bool map) {
  if (n > 0xffffffffu)
    throw SdkError::exchange(map ? "hyperliquid: msgpack serialize failed: map too large"
                                 : "hyperliquid: msgpack serialize failed: array too large");
  if (map)
    pk.pack_map(static_cast<std::uint32_t>(n));
  else
    pk.pack_array(static_cast<std::uint32_t>(n));
}

template <class Stream>
void pack_bool(msgpack::packer<Stream>& pk, bool b) {
  if (b)
    pk.pack_true();
  else
    pk.pack_false();
}

template <class Stream>
void pack_value(msgpack::packer<Stream>& pk, const live::json::value& v, int depth) {
  // Actions are a few levels deep; anything deeper is not ours.
  if (depth > 64) throw SdkError::exchange("hyperliquid: msgpack serialize failed: nesting too deep");
  switch (v.kind()) {
    case boost::json::kind::object: {
      const auto& o = v.get_object();
      pack_count(pk, o.size(), true);
      for (const auto& m : o) {
        pack_text(pk, m.key());
        pack_value(pk, m.value(), depth + 1);
      }
      break;
    }
    case boost::json::kind::array: {
      const auto& a = v.get_array();
      pack_count(pk, a.size(), false);
      for (const auto& e : a) pack_value(pk, e, depth + 1);
      break;
    }
    case boost::json::kind::string:
      pack_text(pk, v.get_string());
      break;
    // The packer picks the shortest integer form itself.
    case boost::json::kind::uint64:
      pk.pack_uint64(v.get_uint64());
      break;
    case boost::json::kind::int64:
      pk.pack_int64(v.get_int64());
      break;
    case boost::json::kind::double_:
      pk.pack_double(v.get_double());
      break;
    case boost::json::kind::bool_:
      pack_bool(pk, v.get_bool());
      break;
    case boost::json::kind::null:
      pk.pack_nil();
      break;
  }
}

// ---- Flat actions as MessagePack: the same packer calls the document path
// makes for the equivalent document, so the bytes are the same.

template <class Stream>
void pack_flat(msgpack::packer<Stream>& pk, const OrderAction& a) {
  pk.pack_map(3);
  pack_text(pk, "type");
  pack_text(pk, "order");
  pack_text(pk, "orders");
  pack_count(pk, a.orders.size(), false);
  for (const OrderWire& o : a.orders) {
    pk.pack_map(o.cloid.empty() ? 6 : 7);
    pack_text(pk, "a");
    pk.pack_uint64(o.asset);
    pack_text(pk, "b");
    pack_bool(pk, o.buy);
    pack_text(pk, "p");
    pack_text(pk, o.price);
    pack_text(pk, "s");
    pack_text(pk, o.size);
    pack_text(pk, "r");
    pack_bool(pk, o.reduce_only);
    pack_text(pk, "t");
    pk.pack_map(1);
    pack_text(pk, "limit");
    pk.pack_map(1);
    pack_text(pk, "tif");
    pack_text(pk, tif_text(o.tif));
    if (!o.cloid.empty()) {
      pack_text(pk, "c");
      pack_text(pk, o.cloid);
    }
  }
  pack_text(pk, "grouping");
  pack_text(pk, "na");
}

template <class Stream>
void pack_flat(msgpack::packer<Stream>& pk, const CancelAction& a) {
  pk.pack_map(2);
  pack_text(pk, "type");
  pack_text(pk, "cancel");
  pack_text(pk, "cancels");
  pack_count(pk, a.cancels.size(), false);
  for (const CancelWire& c : a.cancels) {
    pk.pack_map(2);
    pack_text(pk, "a");
    pk.pack_uint64(c.asset);
    pack_text(pk, "o");
    pk.pack_uint64(c.oid);
  }
}

template <class Stream>
void pack_flat(msgpack::packer<Stream>& pk, const CancelByCloidAction& a) {
  pk.pack_map(2);
  pack_text(pk, "type");
  pack_text(pk, "cancelByCloid");
  pack_text(pk, "cancels");
  pack_count(pk, a.cancels.size(), false);
  for (const CancelByCloidWire& c : a.cancels) {
    pk.pack_map(2);
    pack_text(pk, "asset");
    pk.pack_uint64(c.asset);
    pack_text(pk, "cloid");
    pack_text(pk, c.cloid);
  }
}

template <class Stream>
void pack_flat(msgpack::packer<Stream>& pk, const ScheduleCancelAction& a) {
  pk.pack_map(a.time ? 2 : 1);
  pack_text(pk, "type");
  pack_text(pk, "scheduleCancel");
  if (a.time) {
    pack_text(pk, "time");
    pk.pack_uint64(*a.time);
  }
}

template <class Stream>
void pack_l1(msgpack::packer<Stream>& pk, const L1Action& action) {
  std::visit([&](const auto& a) { pack_flat(pk, a); }, action);
}

// What follows the action in the connection id's preimage.
crypto::Bytes32 finish_connection_id(crypto::Keccak256Writer& w, std::uint64_t nonce,
                                     const std::optional<crypto::Address>& vault) {
  char tail[8 + 1 + 20];
  for (int i = 0; i < 8; ++i) tail[i] = static_cast<char>(nonce >> (56 - 8 * i));
  std::size_t n = 8;
  if (vault) {
    tail[n++] = 0x01;
    for (std::uint8_t b : *vault) tail[n++] = static_cast<char>(b);
  } else {
    tail[n++] = 0x00;
  }
  w.write(tail, n);
  return w.finish();
}

// ---- JSON text, written as Boost.JSON serialises the equivalent document.

void append_uint(std::string& out, std::uint64_t v) {
  char buf[20];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// A JSON string. Texts without quotes, backslashes or control characters
// (all the client writes) are copied as they stand; others are escaped by
// Boost.JSON itself so the text stays the same as the document path's.
void append_string(std::string& out, std::string_view s) {
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || c == '"' || c == '\\') {
      out += boost::json::serialize(boost::json::string_view(s.data(), s.size()));
      return;
    }
  }
  out += '"';
  out += s;
  out += '"';
}

void append_bool(std::string& out, bool b) { out += b ? "true" : "false"; }

void append_hex(std::string& out, const std::uint8_t* p, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += "0x";
  for (std::size_t i = 0; i < n; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 0xF];
  }
}

void json_flat(std::string& out, const OrderAction& a) {
  out += R"({"type":"order","orders":[)";
  bool first = true;
  for (const OrderWire& o : a.orders) {
    out += first ? R"({"a":)" : R"(,{"a":)";
    first = false;
    append_uint(out, o.asset);
    out += R"(,"b":)";
    append_bool(out, o.buy);
    out += R"(,"p":)";
    append_string(out, o.price);
    out += R"(,"s":)";
    append_string(out, o.size);
    out += R"(,"r":)";
    append_bool(out, o.reduce_only);
    out += R"(,"t":{"limit":{"tif":")";
    out += tif_text(o.tif);
    out += R"("}})";
    if (!o.cloid.empty()) {
      out += R"(,"c":)";
      append_string(out, o.cloid);
    }
    out += '}';
  }
  out += R"(],"grouping":"na"})";
}

void json_flat(std::string& out, const CancelAction& a) {
  out += R"({"type":"cancel","cancels":[)";
  bool first = true;
  for (const CancelWire& c : a.cancels) {
    out += first ? R"({"a":)" : R"(,{"a":)";
    first = false;
    append_uint(out, c.asset);
    out += R"(,"o":)";
    append_uint(out, c.oid);
    out += '}';
  }
  out += "]}";
}

void json_flat(std::string& out, const CancelByCloidAction& a) {
  out += R"({"type":"cancelByCloid","cancels":[)";
  bool first = true;
  for (const CancelByCloidWire& c : a.cancels) {
    out += first ? R"({"asset":)" : R"(,{"asset":)";
    first = false;
    append_uint(out, c.asset);
    out += R"(,"cloid":)";
    append_string(out, c.cloid);
    out += '}';
  }
  out += "]}";
}

void json_flat(std::string& out, const ScheduleCancelAction& a) {
  out += R"({"type":"scheduleCancel")";
  if (a.time) {
    out += R"(,"time":)";
    append_uint(out, *a.time);
  }
  out += '}';
}

// Room for the body: the fixed parts plus each entry's texts, so the string
// is allocated once (escaped texts may still grow it).
constexpr std::size_t kBodyFixedPart = 256;  // type, nonce, signature, vault

std::size_t body_size_hint(const L1Action& action) {
  return std::visit(
      [](const auto& a) -> std::size_t {
        using A = std::decay_t<decltype(a)>;
        std::size_t n = kBodyFixedPart;
        if constexpr (std::is_same_v<A, OrderAction>) {
          for (const OrderWire& o : a.orders) n += 80 + o.price.size() + o.size.size() + o.cloid.size();
        } else if constexpr (std::is_same_v<A, CancelAction>) {
          n += 48 * a.cancels.size();
        } else if constexpr (std::is_same_v<A, CancelByCloidAction>) {
          n += 40 * a.cancels.size();
          for (const CancelByCloidWire& c : a.cancels) n += c.cloid.size();
        }
        return n;
      },
      action);
}

}  // namespace

std::string_view tif_text(Tif tif) {
  switch (tif) {
    case Tif::Gtc: return "Gtc";
    case Tif::Ioc: return "Ioc";
    case Tif::Alo: return "Alo";
  }
  return "Gtc";
}

namespace {

// The whole bytes, for callers that keep them (tests compare them).
std::vector<std::uint8_t> bytes_of(const msgpack::sbuffer& buf) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(buf.data());
  return {p, p + buf.size()};
}

}  // namespace

std::vector<std::uint8_t> pack_action(const live::json::value& action) {
  msgpack::sbuffer buf;
  msgpack::packer<msgpack::sbuffer> pk(buf);
  pack_value(pk, action, 0);
  return bytes_of(buf);
}

std::vector<std::uint8_t> pack_action(const L1Action& action) {
  msgpack::sbuffer buf;
  msgpack::packer<msgpack::sbuffer> pk(buf);
  pack_l1(pk, action);
  return bytes_of(buf);
}

crypto::Bytes32 action_connection_id(const live::json::value& action, std::uint64_t nonce,
                                     const std::optional<crypto::Address>& vault) {
  crypto::Keccak256Writer w;
  msgpack::packer<crypto::Keccak256Writer> pk(w);
  pack_value(pk, action, 0);
  return finish_connection_id(w, nonce, vault);
}

crypto::Bytes32 action_connection_id(const L1Action& action, std::uint64_t nonce,
                                     const std::optional<crypto::Address>& vault) {
  crypto::Keccak256Writer w;
  msgpack::packer<crypto::Keccak256Writer> pk(w);
  pack_l1(pk, action);
  return finish_connection_id(w, nonce, vault);
}

crypto::Bytes32 agent_digest(const crypto::Bytes32& connection_id, bool mainnet) {
  // hash_struct for Agent(string source,bytes32 connectionId) with its
  // constant parts worked out once: the type hash and both source hashes.
  static const crypto::Bytes32 domain = crypto::domain_separator(crypto::hyperliquid_agent_domain());
  static const crypto::Bytes32 type_hash = crypto::hyperliquid_agent_schema().type_hash();
  static const crypto::Bytes32 source_a = crypto::keccak256(std::string_view("a"));
  static const crypto::Bytes32 source_b = crypto::keccak256(std::string_view("b"));
  const crypto::Bytes32 message =
      crypto::Keccak256().update(type_hash).update(mainnet ? source_a : source_b).update(connection_id).finish();
  return crypto::typed_data_digest(domain, message);
}

void append_action_json(std::string& out, const L1Action& action) {
  std::visit([&](const auto& a) { json_flat(out, a); }, action);
}

std::string signed_exchange_body(const L1Action& action, std::uint64_t nonce, const crypto::EthSigningKey& key,
                                 bool mainnet, const std::optional<crypto::Address>& vault) {
  const crypto::Bytes32 connection = action_connection_id(action, nonce, vault);
  const crypto::Signature65 sig = crypto::sign_digest_recoverable(key, agent_digest(connection, mainnet));
  std::string out;
  out.reserve(body_size_hint(action));
  out += R"({"action":)";
  append_action_json(out, action);
  out += R"(,"nonce":)";
  append_uint(out, nonce);
  out += R"(,"signature":{"r":")";
  append_hex(out, sig.data(), 32);
  out += R"(","s":")";
  append_hex(out, sig.data() + 32, 32);
  out += R"(","v":)";
  append_uint(out, sig[64]);
  out += '}';
  if (vault) {
    out += R"(,"vaultAddress":")";
    append_hex(out, vault->data(), vault->size());
    out += '"';
  }
  out += '}';
  return out;
}

void assign_decimal_text(std::string& out, double value) {
  // Wide enough for any finite double with eight decimals (309 digits, sign,
  // point); to_chars with a precision rounds the exact binary value, ties to
  // even.
  char buf[336];
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 8);
  if (!std::isfinite(value) || r.ec != std::errc()) {
    out = fmt_fixed(value, 8);  // the shared texts for what is not a number
    return;
  }
  const char* end = r.ptr;
  // Always a point with eight digits after it: drop trailing zeros, then a
  // bare point.
  while (end[-1] == '0') --end;
  if (end[-1] == '.') --end;
  std::string_view text(buf, static_cast<std::size_t>(end - buf));
  if (text == "-0") text = "0";
  out.assign(text.data(), text.size());
}

std::string format_decimal_text(double value) {
  std::string out;
  assign_decimal_text(out, value);
  return out;
}

}  // namespace zv::hyperliquid
