// Hyperliquid actions written from flat records: the streamed connection id
// against hashing the whole MessagePack bytes, the bytes and JSON text
// against the document path, the signed body, the Agent digest and the
// decimal texts.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/numfmt.hpp"
#include "crypto/eip712.hpp"
#include "crypto/keccak.hpp"
#include "crypto/secp256k1.hpp"
#include "crypto/uint256.hpp"
#include "exchanges/hyperliquid/signing.hpp"

namespace {

using namespace zv;
using namespace zv::hyperliquid;
namespace json = boost::json;

constexpr const char* kKey = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";

// Owns the texts and records an action's views point into.
struct Case {
  std::string name;
  std::vector<std::string> texts;  // reserved up front: views stay valid
  std::vector<OrderWire> orders;
  std::vector<CancelWire> cancels;
  std::vector<CancelByCloidWire> cloid_cancels;
  std::optional<std::uint64_t> schedule_time;
  enum class Kind { Order, Cancel, CancelByCloid, ScheduleCancel } kind = Kind::Order;

  std::string_view keep(std::string s) {
    texts.push_back(std::move(s));
    return texts.back();
  }
  L1Action action() const {
    switch (kind) {
      case Kind::Order: return OrderAction{orders};
      case Kind::Cancel: return CancelAction{cancels};
      case Kind::CancelByCloid: return CancelByCloidAction{cloid_cancels};
      case Kind::ScheduleCancel: return ScheduleCancelAction{schedule_time};
    }
    return OrderAction{};
  }
};

// The document the client used to build for the same action, member by
// member, written independently of the flat writer.
json::value document_of(const Case& c) {
  json::object action;
  if (c.kind == Case::Kind::Order) {
    json::array orders;
    for (const auto& o : c.orders) {
      json::object w;
      w["a"] = static_cast<std::uint64_t>(o.asset);
      w["b"] = o.buy;
      w["p"] = o.price;
      w["s"] = o.size;
      w["r"] = o.reduce_only;
      w["t"] = json::object{{"limit", json::object{{"tif", tif_text(o.tif)}}}};
      if (!o.cloid.empty()) w["c"] = o.cloid;
      orders.push_back(std::move(w));
    }
    action["type"] = "order";
    action["orders"] = std::move(orders);
    action["grouping"] = "na";
  } else if (c.kind == Case::Kind::Cancel) {
    json::array cancels;
    for (const auto& x : c.cancels)
      cancels.push_back(json::object{{"a", static_cast<std::uint64_t>(x.asset)}, {"o", x.oid}});
    action["type"] = "cancel";
    action["cancels"] = std::move(cancels);
  } else if (c.kind == Case::Kind::ScheduleCancel) {
    action["type"] = "scheduleCancel";
    if (c.schedule_time) action["time"] = *c.schedule_time;
  } else {
    json::array cancels;
    for (const auto& x : c.cloid_cancels)
      cancels.push_back(json::object{{"asset", static_cast<std::uint64_t>(x.asset)}, {"cloid", x.cloid}});
    action["type"] = "cancelByCloid";
    action["cancels"] = std::move(cancels);
  }
  return action;
}

Case orders_case(std::string name, int n, bool with_cloid, Tif tif = Tif::Gtc, std::uint32_t first_asset = 0) {
  Case c;
  c.name = std::move(name);
  c.texts.reserve(3 * static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    OrderWire o;
    o.asset = first_asset + static_cast<std::uint32_t>(i % 5);
    o.buy = i % 2 == 0;
    o.price = c.keep(format_decimal_text(67543.0 + i * 0.5));
    o.size = c.keep(format_decimal_text(0.001 * (1 + i % 9)));
    o.reduce_only = i % 3 == 1;
    o.tif = tif;
    if (with_cloid) {
      char id[35];
      std::snprintf(id, sizeof id, "0x%032x", 0xabc0u + static_cast<unsigned>(i));
      o.cloid = c.keep(id);
    }
    c.orders.push_back(o);
  }
  return c;
}

std::vector<Case> cases() {
  std::vector<Case> out;
  out.push_back(orders_case("one order with cloid", 1, true));
  out.push_back(orders_case("one order without cloid", 1, false, Tif::Ioc));
  out.push_back(orders_case("post-only orders, assets past fixint", 3, true, Tif::Alo, 130));
  out.push_back(orders_case("spot asset numbers (16 bits and more)", 2, false, Tif::Gtc, 70000));
  out.push_back(orders_case("15 orders (fixarray)", 15, true));
  out.push_back(orders_case("16 orders (array 16)", 16, true));
  out.push_back(orders_case("100 orders", 100, true));
  out.push_back(orders_case("100 orders without cloid", 100, false));
  // 65536 entries: array 32; the bytes run far past the hasher's buffer.
  out.push_back(orders_case("65536 orders (array 32)", 65536, true));
  out.push_back(orders_case("no orders", 0, true));
  {
    Case c;
    c.name = "cancels by oid";
    c.kind = Case::Kind::Cancel;
    c.cancels = {{0, 42}, {7, 127}, {200, 128}, {3, 70000}, {9, std::uint64_t{1} << 40},
                 {1, std::numeric_limits<std::uint64_t>::max()}};
    out.push_back(std::move(c));
  }
  {
    Case c;
    c.name = "cancels by cloid, either case";
    c.kind = Case::Kind::CancelByCloid;
    c.texts.reserve(2);
    c.cloid_cancels = {{5, c.keep("0x0123456789abcdef0123456789abcdef")},
                       {10001, c.keep("0xABCDEF0123456789ABCDEF0123456789")}};
    out.push_back(std::move(c));
  }
  // A dead-man's switch armed at a time (uint 64 in the bytes) and removed.
  for (std::optional<std::uint64_t> t : {std::optional<std::uint64_t>{1'700'000'005'000ULL},
                                         std::optional<std::uint64_t>{}}) {
    Case c;
    c.name = t ? "scheduleCancel at a time" : "scheduleCancel removed";
    c.kind = Case::Kind::ScheduleCancel;
    c.schedule_time = t;
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<std::uint8_t> preimage(std::vector<std::uint8_t> bytes, std::uint64_t nonce,
                                   const std::optional<crypto::Address>& vault) {
  for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(nonce >> shift));
  bytes.push_back(vault ? 0x01 : 0x00);
  if (vault) bytes.insert(bytes.end(), vault->begin(), vault->end());
  return bytes;
}

crypto::Address vault_of(std::uint8_t b) {
  crypto::Address a{};
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>(b + i);
  return a;
}

TEST(HyperliquidFlatActions, StreamedHashEqualsHashOfTheWholeBytes) {
  const std::vector<std::optional<crypto::Address>> vaults = {std::nullopt, vault_of(0xA0)};
  const std::uint64_t nonces[] = {0, 1'700'000'000'000ULL, std::numeric_limits<std::uint64_t>::max()};
  for (const Case& c : cases()) {
    const L1Action action = c.action();
    const json::value doc = document_of(c);
    const std::vector<std::uint8_t> bytes = pack_action(action);
    // The same bytes as the document path, so the same hash the venue checks.
    ASSERT_EQ(bytes, pack_action(doc)) << c.name;
    for (const auto& vault : vaults) {
      for (std::uint64_t nonce : nonces) {
        const crypto::Bytes32 whole = crypto::keccak256(preimage(bytes, nonce, vault));
        EXPECT_EQ(action_connection_id(action, nonce, vault), whole) << c.name << " nonce " << nonce;
        EXPECT_EQ(action_connection_id(doc, nonce, vault), whole) << c.name << " (document) nonce " << nonce;
      }
    }
  }
}

TEST(HyperliquidFlatActions, JsonTextEqualsTheDocumentsText) {
  for (const Case& c : cases()) {
    std::string text = "prefix";
    append_action_json(text, c.action());
    EXPECT_EQ(text, "prefix" + json::serialize(document_of(c))) << c.name;
  }
}

TEST(HyperliquidFlatActions, TextsNeedingEscapesAreEscapedAsBoostJsonDoes) {
  // Nothing the client sends needs escaping; what does is still valid JSON
  // and hashes the raw text.
  const std::string odd[] = {"quote\"d", "back\\slash", std::string("nul\0byte", 8), "tab\tnew\nline\x1f",
                             "caf\xc3\xa9", "del\x7f", "not utf-8 \xff"};
  for (const std::string& s : odd) {
    Case c;
    c.name = s;
    c.kind = Case::Kind::CancelByCloid;
    c.cloid_cancels = {{1, s}};
    std::string text;
    append_action_json(text, c.action());
    EXPECT_EQ(text, json::serialize(document_of(c))) << s;
    boost::system::error_code ec;
    const json::value back = json::parse(text, ec);
    if (!ec) {  // not for invalid UTF-8
      EXPECT_EQ(back.at("cancels").at(0).at("cloid").as_string(), s);
    }
    EXPECT_EQ(pack_action(c.action()), pack_action(document_of(c))) << s;
  }
}

TEST(HyperliquidFlatActions, SignedBodyCarriesARecoverableSignature) {
  const crypto::EthSigningKey key = crypto::parse_signing_key(kKey);
  Case c = orders_case("two orders", 2, true);
  const std::uint64_t nonce = 1'700'000'000'123ULL;
  for (const bool mainnet : {true, false}) {
    for (const auto& vault : {std::optional<crypto::Address>{}, std::optional(vault_of(0x10))}) {
      const std::string body = signed_exchange_body(c.action(), nonce, key, mainnet, vault);
      const json::value doc = json::parse(body);
      std::vector<std::string> members;
      for (const auto& m : doc.as_object()) members.emplace_back(m.key());
      std::vector<std::string> want = {"action", "nonce", "signature"};
      if (vault) want.emplace_back("vaultAddress");
      EXPECT_EQ(members, want);
      EXPECT_EQ(json::serialize(doc.at("action")), json::serialize(document_of(c)));
      EXPECT_EQ(doc.at("nonce").to_number<std::uint64_t>(), nonce);
      const auto& sig = doc.at("signature").as_object();
      crypto::Signature65 raw{};
      crypto::hex_decode_to(crypto::strip_0x(sig.at("r").as_string()), std::span(raw.data(), 32));
      crypto::hex_decode_to(crypto::strip_0x(sig.at("s").as_string()), std::span(raw.data() + 32, 32));
      raw[64] = static_cast<std::uint8_t>(sig.at("v").to_number<std::uint64_t>());
      const crypto::Bytes32 digest = agent_digest(action_connection_id(c.action(), nonce, vault), mainnet);
      EXPECT_EQ(crypto::recover_address(digest, raw), key.address());
      if (vault) {
        EXPECT_EQ(doc.at("vaultAddress").as_string(), crypto::address_hex(*vault));
      }
      // The whole text is the document's compact form.
      json::object again;
      again["action"] = document_of(c);
      again["nonce"] = nonce;
      again["signature"] = sig;
      if (vault) again["vaultAddress"] = crypto::address_hex(*vault);
      EXPECT_EQ(body, json::serialize(again));
    }
  }
}

TEST(HyperliquidFlatActions, AgentDigestIsTheTypedDataDigest) {
  const crypto::Bytes32 domain = crypto::domain_separator(crypto::hyperliquid_agent_domain());
  crypto::Bytes32 id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(i * 13 + 1);
  for (const bool mainnet : {true, false}) {
    const crypto::Eip712Value values[] = {crypto::Eip712Value::text(mainnet ? "a" : "b"),
                                          crypto::Eip712Value::word(id)};
    EXPECT_EQ(agent_digest(id, mainnet),
              crypto::typed_data_digest(domain, crypto::hash_struct(crypto::hyperliquid_agent_schema(), values)));
  }
}

// The texts as first defined: fixed with eight decimals, then trailing
// zeros, a bare point and a negative zero dropped.
std::string reference_text(double v) {
  std::string s = fmt_fixed(v, 8);
  if (s.find('.') != std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
  }
  return s == "-0" ? "0" : s;
}

TEST(HyperliquidFlatActions, DecimalTextsAcrossMagnitudes) {
  std::vector<double> values = {0.0,
                                -0.0,
                                5e-9,
                                -5e-9,
                                0.000000015,
                                0.125,
                                1e-300,
                                std::numeric_limits<double>::denorm_min(),
                                std::numeric_limits<double>::max(),
                                std::numeric_limits<double>::lowest(),
                                std::numeric_limits<double>::quiet_NaN(),
                                std::numeric_limits<double>::infinity(),
                                -std::numeric_limits<double>::infinity(),
                                9007199254740993.0,
                                67108864.1};
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> mantissa(1.0, 10.0);
  std::uniform_int_distribution<int> exponent(-12, 20);
  for (int i = 0; i < 20000; ++i) {
    const double v = mantissa(rng) * std::pow(10.0, exponent(rng));
    values.push_back(i % 2 ? v : -v);
    values.push_back(std::round(v * 1e4) / 1e4);  // a few decimals, as prices are
  }
  std::string out(500, 'x');  // storage reused, longer text replaced whole
  for (double v : values) {
    assign_decimal_text(out, v);
    ASSERT_EQ(out, reference_text(v)) << v;
    ASSERT_EQ(format_decimal_text(v), out) << v;
  }
}

}  // namespace
