// What Hyperliquid hashes and signs: the MessagePack form of an action, the
// connection id, the Agent digest; and the decimal texts of prices and sizes.
#include <msgpack.hpp>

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

using Packer = msgpack::packer<msgpack::sbuffer>;

void pack_value(Packer& pk, const live::json::value& v, int depth) {
  // Actions are a few levels deep; anything deeper is not ours.
  if (depth > 64) throw SdkError::exchange("hyperliquid: msgpack serialize failed: nesting too deep");
  switch (v.kind()) {
    case boost::json::kind::object: {
      const auto& o = v.get_object();
      if (o.size() > 0xffffffffu) throw SdkError::exchange("hyperliquid: msgpack serialize failed: map too large");
      pk.pack_map(static_cast<std::uint32_t>(o.size()));
      for (const auto& m : o) {
        pk.pack_str(static_cast<std::uint32_t>(m.key().size()));
        pk.pack_str_body(m.key().data(), static_cast<std::uint32_t>(m.key().size()));
        pack_value(pk, m.value(), depth + 1);
      }
      break;
    }
    case boost::json::kind::array: {
      const auto& a = v.get_array();
      if (a.size() > 0xffffffffu) throw SdkError::exchange("hyperliquid: msgpack serialize failed: array too large");
      pk.pack_array(static_cast<std::uint32_t>(a.size()));
      for (const auto& e : a) pack_value(pk, e, depth + 1);
      break;
    }
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      if (s.size() > 0xffffffffu) throw SdkError::exchange("hyperliquid: msgpack serialize failed: string too large");
      pk.pack_str(static_cast<std::uint32_t>(s.size()));
      pk.pack_str_body(s.data(), static_cast<std::uint32_t>(s.size()));
      break;
    }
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
      if (v.get_bool())
        pk.pack_true();
      else
        pk.pack_false();
      break;
    case boost::json::kind::null:
      pk.pack_nil();
      break;
  }
}

}  // namespace

std::vector<std::uint8_t> pack_action(const live::json::value& action) {
  msgpack::sbuffer buf;
  Packer pk(buf);
  pack_value(pk, action, 0);
  const auto* p = reinterpret_cast<const std::uint8_t*>(buf.data());
  return {p, p + buf.size()};
}

crypto::Bytes32 action_connection_id(const live::json::value& action, std::uint64_t nonce,
                                     const std::optional<crypto::Address>& vault) {
  std::vector<std::uint8_t> bytes = pack_action(action);
  for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(nonce >> shift));
  if (vault) {
    bytes.push_back(0x01);
    bytes.insert(bytes.end(), vault->begin(), vault->end());
  } else {
    bytes.push_back(0x00);
  }
  return crypto::keccak256(bytes);
}

crypto::Bytes32 agent_digest(const crypto::Bytes32& connection_id, bool mainnet) {
  static const crypto::Bytes32 domain = crypto::domain_separator(crypto::hyperliquid_agent_domain());
  const crypto::Eip712Value values[] = {crypto::Eip712Value::text(mainnet ? "a" : "b"),
                                        crypto::Eip712Value::word(connection_id)};
  return crypto::typed_data_digest(domain, crypto::hash_struct(crypto::hyperliquid_agent_schema(), values));
}

std::string format_decimal_text(double value) {
  std::string s = fmt_fixed(value, 8);
  if (s.find('.') != std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
  }
  if (s == "-0") return "0";
  return s;
}

}  // namespace zv::hyperliquid
