"""Signed orders of the CTF-exchange family (Polymarket, Limitless) as their
fakes judge them: the body's member order and JSON types, the salt and the
decimal amounts, and the EIP-712 signature recovered with eth-account.

Each venue passes its own member lists, order types and domain.
"""
from eth_account import Account
from eth_account.messages import encode_typed_data

DOMAIN_TYPES = [{"name": "name", "type": "string"}, {"name": "version", "type": "string"},
                {"name": "chainId", "type": "uint256"}, {"name": "verifyingContract", "type": "address"}]


def typed_order(order_types, domain, order):
    """The eth-account typed-data message of a wire order."""
    msg = {}
    for name, typ in order_types:
        v = order[name]
        if name == "side":
            v = {"BUY": 0, "SELL": 1}[v]
        elif typ.startswith("uint"):
            v = int(v)
        elif typ == "bytes32":
            v = bytes.fromhex(v[2:])
        msg[name] = v
    return {
        "types": {"EIP712Domain": DOMAIN_TYPES, "Order": [{"name": n, "type": t} for n, t in order_types]},
        "primaryType": "Order",
        "domain": domain,
        "message": msg,
    }


def recover_signer(order_types, domain, order):
    """The lower-case address that signed the order, or "unrecoverable: ..."."""
    try:
        return Account.recover_message(encode_typed_data(full_message=typed_order(order_types, domain, order)),
                                       signature=order["signature"]).lower()
    except Exception as exc:  # malformed signature
        return f"unrecoverable: {exc}"


def read_order_body(req):
    """(top-level pairs, top-level dict, order pairs, order dict), or None when the body is not JSON."""
    try:
        pairs = req.json(object_pairs_hook=lambda p: p)
    except ValueError:
        return None
    top = dict(pairs)
    order_pairs = top.get("order") or []
    return pairs, top, order_pairs, dict(order_pairs)


def shape_problems(pairs, order_pairs, order, top_members, body_members):
    """Member order at both levels and each order member's JSON type."""
    problems = []
    if [k for k, _ in pairs] != top_members:
        problems.append(f"top-level members {[k for k, _ in pairs]}")
    if [k for k, _ in order_pairs] != [k for k, _ in body_members]:
        problems.append(f"order members {[k for k, _ in order_pairs]}")
    for name, typ in body_members:
        if not isinstance(order.get(name), typ) or isinstance(order.get(name), bool):
            problems.append(f"{name} is {type(order.get(name)).__name__}")
    return problems


def amount_problems(order):
    """The salt below 2^53 and the token id and amounts as canonical decimals."""
    problems = []
    if not 0 <= order["salt"] < 2 ** 53:
        problems.append("salt out of range")
    for name in ("tokenId", "makerAmount", "takerAmount"):
        if not order[name].isdigit() or (order[name] != "0" and order[name].startswith("0")):
            problems.append(f"{name} not canonical decimal")
    return problems
