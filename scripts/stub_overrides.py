"""What the native module cannot say about itself, for scripts/gen_stubs.py.

TYPES: per name, the Python type of a parameter (by name) or of the result
("return") where the binding takes or gives any Python object and checks it
itself, or converts a type of its own.
PRIVATE: the private helpers the zorvane package uses, typed by hand (they
are not part of the public surface the module describes).
"""

from __future__ import annotations

PRIVATE = '''
# Private helpers of the zorvane package (not part of the public surface).

class _ZorvaneError(Exception): ...
class _RiskError(_ZorvaneError, ValueError): ...
class _ConfigError(_ZorvaneError, ValueError): ...
class _VenueError(_ZorvaneError, RuntimeError): ...
class _OrderError(_ZorvaneError, RuntimeError): ...
class _OrderOutcomeUnknownError(_VenueError, _OrderError): ...
class _MarketNotFoundError(_VenueError, KeyError): ...
class _AuthError(_VenueError, PermissionError): ...
class _InternalError(_ZorvaneError, RuntimeError): ...

def _restore(name: str, state: Any, /) -> Any: ...
def _fields(obj: object, /) -> dict[str, Any]: ...
def _signatures() -> list[tuple[str, str, str, str, bool, list[str]]]: ...
def _log_route(on: bool) -> None: ...
def _log_wait(timeout: float) -> None: ...
def _log_take(timeout: float, max_events: int) -> tuple[list[tuple[float, int, str, str, dict[str, Any], str]], int]: ...
def _log_set_filter(directives: str) -> None: ...
def _feed_settings() -> dict[str, dict[str, Any]]: ...
def _venues() -> list[dict[str, Any]]: ...
def _fill_models() -> list[dict[str, Any]]: ...
def _endpoints() -> list[dict[str, str]]: ...
'''

TYPES: dict[str, dict[str, str]] = {
    "triple_barrier_labels": {"pt_sl": "Sequence[float]"},
    "meta_labels": {"pt_sl": "Sequence[float]", "primary_signals": "Sequence[tuple[int, int]]"},
    "fit_acd": {"return": "AcdModel"},
    "Engine.update_params_batch": {"params": "dict[str, float]"},
    "Engine.__init__": {"entry_latency": "float | Sequence[tuple[float, float]]",
                        "cancel_latency": "float | Sequence[tuple[float, float]]"},
    "Engine._replay_book": {"times": "Sequence[float]", "bids": "Sequence[Sequence[float]]",
                            "asks": "Sequence[Sequence[float]]", "trades": "Sequence[Sequence[float]] | None",
                            "on_event": "Callable[[float, list[Fill]], object] | None"},
    "Engine.update_trades": {"trades": "Sequence[tuple[float, float, OrderSide | int]] | Sequence[Sequence[float]]"},
    "Engine.query_ticks": {"return": "list[tuple[str, float, float, float, float, str, float]]"},
    "Engine.scan_arbitrage": {"market_feed_map": "Sequence[tuple[str, str, float]]"},
    "MarketPheromones.as_dict": {"return": "dict[str, float]"},
    "HiveAgent.to_dict": {"return": "dict[str, Any]"},
    "CriticalityReport.to_dict": {"return": "dict[str, Any]"},
    "HiveDecision.to_dict": {"return": "dict[str, Any]"},
    "ImprintSystem.status": {"return": "dict[str, Any]"},
    "CausalEngine.status": {"return": "dict[str, Any]"},
    "AutonomyController.status": {"return": "dict[str, Any]"},
    "KillChain.status": {"return": "dict[str, Any]"},
    "MAPElitesArchive.snapshot": {"return": "dict[str, dict[str, str | float]]"},
    "MAPElitesArchive.restore": {"data": "dict[str, dict[str, str | float]]"},
    "KillChain.on_contain": {"callback": "Callable[..., Any]"},
    "KillChain.on_preserve": {"callback": "Callable[..., Any]"},
    "KillChain.on_diagnose": {"callback": "Callable[..., Any]"},
    "KillChain.on_remediate": {"callback": "Callable[..., Any]"},
    "KillChain.on_learn": {"callback": "Callable[..., Any]"},
    "SwarmCoordinator.tick": {"return": "dict[str, int | bool]"},
    "SwarmCoordinator.agent_ranking": {"return": "list[dict[str, Any]]"},
}
