"""Griffe extension for the reference pages: the module's docstrings are
shown as the module publishes them, made readable on the page only (the
docstrings themselves stay word for word).

- Index notation (``bid_deltas[time_step][inventory_index]``) would read as
  Markdown reference links to nothing: it is set as code.
- Roles (":class:`OrderEvent`", ":meth:`Report.cash`", ":mod:`logging`")
  become links to the site's own entry for the object they name, resolved
  from where the docstring stands; a name the site does not render (a
  standard library module, a private helper) is shown as code.
- An enumeration's members (``Side``: Yes, No, Long) are shown as a table
  after the class' text, each with its meaning (the member's own docstring),
  rather than as an entry each.
"""
from __future__ import annotations

import html
import re
from typing import Any

import griffe

_INDEXED = re.compile(r"(?<![`\w])(\w+(?:\[\w+\]){2,})(?!`)")
# :role:`target`, :role:`~target`, :role:`text <target>`, with or without a domain (:py:class:)
ROLE = re.compile(r":(?:py:)?(?:class|func|meth|mod|attr|data|exc|obj|const):`(?P<body>[^`]+)`")
_LABELLED = re.compile(r"^(?P<text>.*?)\s*<(?P<target>[^<>]+)>$")
_ENUM_BASES = {"enum.Enum", "enum.IntEnum", "enum.StrEnum", "enum.Flag", "enum.IntFlag", "Enum", "IntEnum",
               "StrEnum", "Flag", "IntFlag"}


def _walk(obj: griffe.Object) -> Any:
    yield obj
    for member in obj.members.values():
        if not member.is_alias:
            yield from _walk(member)


def _resolved(obj: griffe.Object, target: str) -> str:
    """The full path ``target`` names where ``obj``'s docstring stands (its
    scope, its parents', its module's imports), else the names the native
    module exports, else the target as written."""
    target = target.lstrip(".")
    scope: griffe.Object | None = obj
    while scope is not None:
        try:
            return scope.resolve(target)
        except Exception:  # noqa: BLE001 - not a name of this scope: ask the one around it
            pass
        head = target.split(".")[0]
        if head in scope.members:
            return f"{scope.path}.{target}"
        scope = scope.parent
    collection = obj.modules_collection
    for root in ("_zorvane", "zorvane"):
        if root in collection.members and target.split(".")[0] in collection[root].members:
            return f"{root}.{target}"
    return target


def _final(obj: griffe.Object, path: str) -> str:
    """An alias' target (``zorvane.Engine`` is rendered as ``zorvane.engine.Engine``)."""
    try:
        found = obj.modules_collection[path]
    except Exception:  # noqa: BLE001 - a name outside the loaded packages
        return path
    try:
        return found.final_target.path if found.is_alias else found.path
    except Exception:  # noqa: BLE001 - an alias to something not loaded
        return path


def role_html(obj: griffe.Object, match: re.Match[str]) -> str:
    """A role as a link to the site's entry for its target (plain code where the site has none)."""
    body = match["body"].strip()
    labelled = _LABELLED.match(body)
    if labelled:
        text, target = labelled["text"], labelled["target"].strip()
    else:
        target = body
        text = body[1:].rsplit(".", 1)[-1] if body.startswith("~") else body
    target = target.lstrip("~")
    text = html.escape(text.rstrip("()") + ("()" if text.endswith("()") else ""))
    path = _final(obj, _resolved(obj, target.rstrip("()")))
    # autorefs links an optional reference when the site renders `path`, else leaves the code alone.
    return f'<autoref identifier="{html.escape(path)}" optional><code>{text}</code></autoref>'


def _is_enum(cls: griffe.Class) -> bool:
    if any(str(base) in _ENUM_BASES for base in cls.bases):
        return True
    # The native module's enumerations, as the stub gives them: members typed ClassVar[<the class>].
    return bool(enum_members(cls))


def _of_class(annotation: Any, cls: griffe.Class) -> bool:
    text = str(annotation) if annotation is not None else ""
    return text in (cls.name, f"ClassVar[{cls.name}]", f"typing.ClassVar[{cls.name}]")


def enum_members(cls: griffe.Class) -> list[str]:
    python_enum = any(str(base) in _ENUM_BASES for base in cls.bases)
    out = []
    for name, member in cls.members.items():
        if name.startswith("_") or member.is_alias or not member.is_attribute:
            continue
        # a member typed as its own class (the native module's, in its stub), or a Python enum's attribute
        if _of_class(member.annotation, cls) or python_enum:
            out.append(name)
    return out


def member_table(cls: griffe.Class, names: list[str]) -> str:
    """The members as a Markdown table, each with its meaning. The members' own
    entries are dropped: the table says all they would."""
    rows = ["| member | meaning |", "|---|---|"]
    for name in names:
        member = cls.members[name]
        meaning = " ".join(member.docstring.value.split()) if member.docstring else ""
        rows.append(f"| `{cls.name}.{name}` | {meaning.replace('|', chr(92) + '|')} |")
        member.docstring = None
    return "\n".join(rows)


class PublishedText(griffe.Extension):
    def on_instance(self, *, node: Any, obj: griffe.Object, agent: Any, **kwargs: Any) -> None:
        doc = obj.docstring
        if doc is not None and "][" in doc.value:
            doc.value = _INDEXED.sub(r"`\1`", doc.value)

    def on_package(self, *, pkg: griffe.Module, **kwargs: Any) -> None:
        for obj in _walk(pkg):
            if obj.is_class and _is_enum(obj):  # type: ignore[arg-type]
                names = enum_members(obj)  # type: ignore[arg-type]
                if names:
                    table = member_table(obj, names)  # type: ignore[arg-type]
                    if obj.docstring is None:
                        obj.docstring = griffe.Docstring(table, parent=obj)
                    else:
                        obj.docstring.value = obj.docstring.value.rstrip() + "\n\n" + table
            doc = obj.docstring
            if doc is not None and ":" in doc.value and ROLE.search(doc.value):
                doc.value = ROLE.sub(lambda m, o=obj: role_html(o, m), doc.value)
