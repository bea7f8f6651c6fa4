"""Per-route scripts: what a route does instead of (or before) its default behaviour.

A script is a JSON object {"routes": {ROUTE: RULE or [RULE, ...]}, "releases": {PLATFORM: RECORD},
"installers": {NAME: INSTALLER}}.
"releases" gives the record the latest_release route answers ({"data": RECORD}) for a platform
word (matched without regard to letter case); a platform without one is a 404.
"installers" gives what the installer route streams at /installers/NAME (a name without one is a
404). The body is made on the fly, never stored: piece j (64 KiB, the last one shorter) is the
first bytes of SHAKE-256(seed as UTF-8 + j as 8 bytes big-endian) with a 65,536-byte output.
INSTALLER keys:
  seed         text (required)
  size         bytes of the body (required)
  extra        this many more bytes after size (the body's continuation), default 0
  length       "right" (default: the bytes sent), "absent" (none; the connection's end ends the
               body) or a number declared in place of the right one
  stall_after  send this many bytes, then nothing more, the connection held open
  rate         bytes per second, a trickle (default: as fast as the connection takes them)
  redirects    redirect this many times (302, the next hop an absolute https URL of the same
               listener) before the body
  redirect_to  the last redirect goes here instead (the text as it stands) ROUTE is a route name of
ROUTES below, or "*" for every route (tried after the route's own rules). The first rule whose
conditions hold answers the request; with none, the route's default behaviour does.

RULE keys (all optional):
  listener   name ("https0", "plain1", ...) or index among all listeners: the rule holds only
             for requests that arrive there (several listeners stand for several base URLs)
  host       a host name: the rule holds only for requests whose Host header names it (letter
             case and port ignored), so one listener can stand for several hosts
  times      the rule answers this many requests, then no longer holds
  delay_ms   wait this long before acting
  action     "reply" (a scripted answer), "default" (the route's own behaviour, after the
             delay), "hang" (read the request, never answer, keep the connection open until the
             client gives up) or "close" (close the connection without an answer). Without
             it: "reply" when status, body, body_text or error is given, else "default".
  status     HTTP status (200 with a body, 400 with an error, else 200)
  body       JSON value sent as the body; an object {"$seal": V} anywhere inside is replaced by
             the sealed text of V (V's JSON, or V itself when it is a string)
  body_text  the body as raw text (for replies that are not JSON)
  error      {"code", "message", "errorFields"}: the backend's error envelope as the body
  headers    {name: value} added to the reply
  pad_to     pad the body with trailing blanks to exactly this many bytes (a JSON body stays
             valid); a body already longer is left as it is
"""

import json
import re
import threading

# name, method, path pattern (matched against the raw path; groups are the path parameters).
ROUTES = [
    ("login", "POST", r"/api/v2/users/app/login"),
    ("user_info", "GET", r"/api/users/info"),
    ("catalog", "GET", r"/api/v3/channels/with-group"),
    ("catalog_anonymous", "GET", r"/api/v3/channels/with-group-without-authorizing"),
    ("favorite_add", "POST", r"/api/channels/([^/]+)/favorites"),
    ("favorite_remove", "DELETE", r"/api/channels/([^/]+)/favorites"),
    ("heartbeat", "POST", r"/api/v3/heartbeat/([^/]+)/([^/]+)/([^/]+)"),
    ("connect", "POST", r"/api/v4/channels/([^/]+)/connect"),
    ("disconnect", "POST", r"/api/channels/([^/]+)/disconnect"),
    ("domains", "GET", r"/api/domains"),
    ("build_version", "GET", r"/api/build-version"),
    ("latest_release", "GET", r"/api/latest-releases/([^/]+)"),
    ("installer", "GET", r"/installers/([^/]+)(?:/hop/(\d+))?"),
    # The domain directory outside the backend, and the WireGuard node's management endpoint.
    ("directory", "GET", r"/api-domains\.json"),
    ("wg_add_peer", "POST", r"/add-client-peer"),
    # The public IP echo services ("/?format=json" answers {"ip"}) and the backend's own
    # user-IP endpoint ({"data": {"ip"}}); both answer the client's address by default.
    ("ip_echo", "GET", r"/"),
    ("user_ip_info", "GET", r"/api/utils/user-ip-info"),
]
ROUTE_NAMES = {r[0] for r in ROUTES}
_COMPILED = [(n, m, re.compile(p + r"\Z")) for n, m, p in ROUTES]

_RULE_KEYS = {"listener", "host", "times", "delay_ms", "action", "status", "body", "body_text",
              "error", "headers", "pad_to"}
_ACTIONS = {"reply", "default", "hang", "close"}


def match_route(method, raw_path):
    """(route name, raw path parameters), or (None, ()) for a path no route serves."""
    for name, m, pat in _COMPILED:
        mt = pat.match(raw_path)
        if mt and m == method:
            return name, mt.groups()
    return None, ()


class ScriptError(ValueError):
    pass


def _check_rule(route, i, rule):
    where = "%s[%d]" % (route, i)
    if not isinstance(rule, dict):
        raise ScriptError("%s: a rule is an object" % where)
    unknown = set(rule) - _RULE_KEYS
    if unknown:
        raise ScriptError("%s: unknown keys %s" % (where, sorted(unknown)))
    if "action" in rule and rule["action"] not in _ACTIONS:
        raise ScriptError("%s: action must be one of %s" % (where, sorted(_ACTIONS)))
    for key in ("times", "delay_ms", "status", "pad_to"):
        v = rule.get(key)
        if v is not None and (not isinstance(v, int) or isinstance(v, bool) or v < 0):
            raise ScriptError("%s: %s must be a non-negative integer" % (where, key))
    if sum(k in rule for k in ("body", "body_text", "error")) > 1:
        raise ScriptError("%s: body, body_text and error exclude each other" % where)
    if "body_text" in rule and not isinstance(rule["body_text"], str):
        raise ScriptError("%s: body_text must be a string" % where)
    if "error" in rule and not isinstance(rule["error"], dict):
        raise ScriptError("%s: error must be an object" % where)
    if "headers" in rule and not (isinstance(rule["headers"], dict) and
                                  all(isinstance(v, str) for v in rule["headers"].values())):
        raise ScriptError("%s: headers must map names to strings" % where)
    lst = rule.get("listener")
    if lst is not None and not isinstance(lst, (str, int)):
        raise ScriptError("%s: listener is a name or an index" % where)
    if "host" in rule and not isinstance(rule["host"], str):
        raise ScriptError("%s: host must be a string" % where)


_INSTALLER_KEYS = {"seed", "size", "extra", "length", "stall_after", "rate", "redirects",
                   "redirect_to"}


def _check_installer(name, inst):
    where = "installers[%r]" % name
    if not isinstance(inst, dict):
        raise ScriptError("%s: an installer is an object" % where)
    unknown = set(inst) - _INSTALLER_KEYS
    if unknown:
        raise ScriptError("%s: unknown keys %s" % (where, sorted(unknown)))
    if not isinstance(inst.get("seed"), str):
        raise ScriptError("%s: seed must be a string" % where)
    for key in ("size", "extra", "stall_after", "rate", "redirects"):
        v = inst.get(key)
        if (v is None and key == "size") or (v is not None and (
                not isinstance(v, int) or isinstance(v, bool) or v < 0)):
            raise ScriptError("%s: %s must be a non-negative integer" % (where, key))
    length = inst.get("length", "right")
    if length not in ("right", "absent") and (not isinstance(length, int) or length < 0):
        raise ScriptError('%s: length is "right", "absent" or a non-negative integer' % where)
    if "redirect_to" in inst and not isinstance(inst["redirect_to"], str):
        raise ScriptError("%s: redirect_to must be a string" % where)


PIECE = 65536


def installer_piece(seed, j):
    """Piece j of an installer's body (PIECE bytes; the caller cuts the last one)."""
    import hashlib
    return hashlib.shake_256(seed.encode() + j.to_bytes(8, "big")).digest(PIECE)


class Script:
    def __init__(self):
        self._mu = threading.Lock()
        self._rules = {}
        self._releases = {}
        self._installers = {}

    def installer(self, name):
        """The scripted installer of a name, or None."""
        with self._mu:
            return self._installers.get(name)

    def release(self, platform):
        """The scripted release record of a platform word, or None."""
        with self._mu:
            return self._releases.get(platform.lower())

    def load(self, doc):
        """Replaces the whole script; the old one stays when doc is invalid."""
        if not isinstance(doc, dict) or set(doc) - {"routes", "releases", "installers"}:
            raise ScriptError('a script is an object {"routes": {...}, "releases": {...}, '
                              '"installers": {...}}')
        installers = doc.get("installers") or {}
        if not isinstance(installers, dict):
            raise ScriptError('"installers" must map names to objects')
        for name, inst in installers.items():
            _check_installer(name, inst)
        releases = doc.get("releases") or {}
        if not isinstance(releases, dict) or not all(isinstance(v, dict)
                                                      for v in releases.values()):
            raise ScriptError('"releases" must map platform words to objects')
        routes = doc.get("routes") or {}
        if not isinstance(routes, dict):
            raise ScriptError('"routes" must be an object')
        rules = {}
        for route, rs in routes.items():
            if route != "*" and route not in ROUTE_NAMES:
                raise ScriptError("unknown route %r (known: %s)" % (route, sorted(ROUTE_NAMES)))
            rs = rs if isinstance(rs, list) else [rs]
            for i, r in enumerate(rs):
                _check_rule(route, i, r)
            # Private copies: "times" counts down in them.
            rules[route] = [dict(r) for r in rs]
        with self._mu:
            self._rules = rules
            self._releases = {k.lower(): v for k, v in releases.items()}
            self._installers = dict(installers)

    def take(self, route, listener_name, listener_index, host=""):
        """The rule that answers this request (its use counted), or None."""
        with self._mu:
            for key in ((route, "*") if route else ("*",)):
                for r in self._rules.get(key, []):
                    lst = r.get("listener")
                    if lst is not None and lst != listener_name and lst != listener_index:
                        continue
                    if "host" in r and r["host"].lower() != host:
                        continue
                    if "times" in r:
                        if r["times"] <= 0:
                            continue
                        r["times"] -= 1
                    return dict(r)
        return None


def action_of(rule):
    if "action" in rule:
        return rule["action"]
    if any(k in rule for k in ("status", "body", "body_text", "error")):
        return "reply"
    return "default"


def _expand_seal(value, seal):
    if isinstance(value, dict):
        if set(value) == {"$seal"}:
            inner = value["$seal"]
            text = inner if isinstance(inner, str) else json.dumps(inner, separators=(",", ":"))
            return seal(text.encode())
        return {k: _expand_seal(v, seal) for k, v in value.items()}
    if isinstance(value, list):
        return [_expand_seal(v, seal) for v in value]
    return value


def scripted_reply(rule, seal):
    """(status, headers, body bytes) of a "reply" rule."""
    headers = {}
    if "error" in rule:
        status = rule.get("status", 400)
        body = json.dumps(rule["error"], separators=(",", ":")).encode()
        headers["Content-Type"] = "application/json"
    elif "body" in rule:
        status = rule.get("status", 200)
        body = json.dumps(_expand_seal(rule["body"], seal), separators=(",", ":")).encode()
        headers["Content-Type"] = "application/json"
    elif "body_text" in rule:
        status = rule.get("status", 200)
        body = rule["body_text"].encode()
        headers["Content-Type"] = "text/plain; charset=utf-8"
    else:
        status = rule.get("status", 200)
        body = b""
    headers.update(rule.get("headers", {}))
    return status, headers, body


def pad(body, size):
    if size is not None and len(body) < size:
        return body + b" " * (size - len(body))
    return body
